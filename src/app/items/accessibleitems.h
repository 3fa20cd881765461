#pragma once

namespace rovuder {

// Qt Quick's accessible items, mended in two ways for assistive tools:
// - only what is showing is in the tree: an item hidden (by itself or by a hidden ancestor) is
//   no one's child, so a screen reader never lists a control the user cannot see;
// - text fields offer the editable-text interface (AT-SPI EditableText), which Qt Quick does not:
//   a tool can set, insert and delete a field's text, and the field takes it as it takes typing
//   (its length limit holds and textEdited is emitted).
// Qt asks the factory installed last first, so this one is asked before Qt Quick's own (installed
// when Qt Quick loads, and never moved by a second install). Run it before the first window is
// made, so that no item has an interface of Qt Quick's already.
void installAccessibleItems();

} // namespace rovuder
