import QtQuick

// The soft shadow of the rectangle it is a child of, drawn from a picture blurred once when the
// assets are made: a nine-patch costs the same on every renderer, and the software renderer, which
// draws no shader effects, draws it too. It lies below that rectangle and takes its size and
// corner radius.
BorderImage {
    property int elevation: 2

    // Per elevation: the picture's blur margin and how far the light puts the shadow below.
    readonly property var level: {
        const levels = [[24, 29, 12], [16, 21, 8], [8, 12, 4], [4, 8, 2], [2, 6, 1], [1, 4, 1]]
        for (const l of levels)
            if (elevation >= l[0])
                return { elevation: l[0], pad: l[1], drop: l[2] }
        return { elevation: 1, pad: 4, drop: 1 }
    }
    // The made corner radii: the rectangle's own radius takes the nearest one not larger.
    readonly property int corner: {
        const radius = parent && parent.radius !== undefined ? parent.radius : 0
        return [20, 12, 10, 4, 2, 0].find(r => r <= radius) ?? 0
    }

    z: -1
    visible: elevation > 0
    source: "qrc:/assets/images/shadows/" + level.elevation + "-" + corner + ".png"
    border.left: level.pad + corner
    border.right: level.pad + corner
    border.top: level.pad + corner
    border.bottom: level.pad + corner
    x: -level.pad
    y: -level.pad + level.drop
    width: (parent ? parent.width : 0) + 2 * level.pad
    height: (parent ? parent.height : 0) + 2 * level.pad
    smooth: false
}
