import QtQuick
import QtQuick.Shapes

// An edit pencil on a 24 × 24 grid, lying from its tip at the lower left to its eraser at the
// upper right.
Shape {
    id: icon
    property color color: Theme.primary

    implicitWidth: 24
    implicitHeight: 24
    layer.enabled: true
    layer.samples: 4

    transform: Scale { xScale: icon.width / 24; yScale: icon.height / 24 }

    ShapePath {
        strokeWidth: -1
        fillColor: icon.color
        // Tip and body.
        startX: 3; startY: 21
        PathLine { x: 7.4; y: 19.7 }
        PathLine { x: 18.0; y: 9.1 }
        PathLine { x: 14.9; y: 6.0 }
        PathLine { x: 4.3; y: 16.6 }
        PathLine { x: 3; y: 21 }
    }
    ShapePath {
        strokeWidth: -1
        fillColor: icon.color
        // The eraser, a small gap above the body.
        startX: 18.7; startY: 8.4
        PathLine { x: 20.5; y: 6.6 }
        PathQuad { x: 20.5; y: 5.3; controlX: 21.1; controlY: 5.95 }
        PathLine { x: 18.7; y: 3.5 }
        PathQuad { x: 17.4; y: 3.5; controlX: 18.05; controlY: 2.9 }
        PathLine { x: 15.6; y: 5.3 }
        PathLine { x: 18.7; y: 8.4 }
    }
}
