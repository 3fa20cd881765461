import QtQuick

// The soft shadow of a rounded rectangle, drawn from a picture blurred once when the assets are
// made: a nine-patch costs the same on every renderer, and the software renderer, which draws no
// shader effects, draws it too. Put it below the item it shades: a sibling declared before it,
// or a child of it with a negative z.
BorderImage {
    id: shadow
    property Item target: parent
    property int elevation: 2
    // The made corner radii: a target's own radius takes the nearest one not larger.
    property real radius: 2

    // Per elevation: the picture's blur margin and how far the light puts the shadow below.
    readonly property var level: {
        const levels = [[24, 29, 12], [16, 21, 8], [8, 12, 4], [4, 8, 2], [2, 6, 1], [1, 4, 1]]
        for (const l of levels)
            if (elevation >= l[0])
                return { elevation: l[0], pad: l[1], drop: l[2] }
        return { elevation: 1, pad: 4, drop: 1 }
    }
    readonly property int corner: [20, 12, 10, 4, 2, 0].find(r => r <= radius) ?? 0
    readonly property bool ownParent: target === parent

    visible: elevation > 0 && target !== null && target.visible
    source: "qrc:/assets/images/shadows/" + level.elevation + "-" + corner + ".png"
    border.left: level.pad + corner
    border.right: level.pad + corner
    border.top: level.pad + corner
    border.bottom: level.pad + corner
    x: (target && !ownParent ? target.x : 0) - level.pad
    y: (target && !ownParent ? target.y : 0) - level.pad + level.drop
    width: (target ? target.width : 0) + 2 * level.pad
    height: (target ? target.height : 0) + 2 * level.pad
    smooth: false
}
