import QtQuick
import QtQuick.Controls

// The root stack. A page with seeThrough set (a blocking dialog) leaves the page beneath it on
// show behind its dimmed barrier; a plain StackView would hide every covered page.
StackView {
    id: stack

    function pushOverlay(component, properties) {
        const item = push(component, properties || {}, StackView.Immediate)
        revealCovered()
        return item
    }

    // A full-window page with the standard transition (the connectivity dialog's Retry, say).
    function pushPage(component, properties) {
        return push(component, properties || {})
    }

    // A covered page that shows is put back where it was: the stack left it in its exit state
    // (moved aside, transparent) when the page above came.
    function revealCovered() {
        let shown = true
        for (let i = depth - 1; i >= 0; --i) {
            const page = get(i, StackView.DontLoad)
            if (!page)
                continue
            page.visible = shown
            if (shown && i < depth - 1) {
                page.x = 0
                page.y = 0
                page.opacity = 1
                page.scale = 1
            }
            shown = shown && page.seeThrough === true
        }
    }

    onBusyChanged: if (!busy) revealCovered()
}
