/*
 * Supplies the accessibility objects for Qt Quick items through a factory registered with
 * QAccessible. The factory picks the text input variant or the plain one for each item. Every
 * child query goes through one filtered list, so counts, indexes and hit tests agree, while text
 * edits all end in replaceText(), which calls the field's own methods.
 */
#include "app/items/accessibleitems.h"

#include <QAccessible>
#include <QQuickItem>
#include <QtQuick/private/qaccessiblequickitem_p.h>
#include <QtQuick/private/qquickitem_p.h>

namespace rovuder {

namespace {

class AccessibleItem : public QAccessibleQuickItem
{
public:
    using QAccessibleQuickItem::QAccessibleQuickItem;

    int childCount() const override { return int(shownChildren().size()); }

    QAccessibleInterface *child(int index) const override
    {
        const QList<QQuickItem *> children = shownChildren();
        return index >= 0 && index < children.size() ? QAccessible::queryAccessibleInterface(children.at(index))
                                                     : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *iface) const override
    {
        if (!iface)
            return -1;
        // An object that is not a Quick item casts to null, which is not in the list, so the
        // result is -1.
        return int(shownChildren().indexOf(qobject_cast<QQuickItem *>(iface->object())));
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QList<QQuickItem *> children = shownChildren();
        // Goes from the last child back, so where two overlap the later one in the list is found.
        for (auto i = children.size() - 1; i >= 0; --i) {
            QAccessibleInterface *child = QAccessible::queryAccessibleInterface(children.at(i));
            if (child && child->rect().contains(x, y))
                return child;
        }
        return nullptr;
    }

private:
    // Built anew on each call, so a child shown or hidden since the last query is counted
    // correctly without any cache to refresh.
    QList<QQuickItem *> shownChildren() const
    {
        QList<QQuickItem *> children = childItems();
        children.removeIf([](QQuickItem *child) { return !child->isVisible(); });
        return children;
    }
};

class AccessibleTextInput : public AccessibleItem, public QAccessibleEditableTextInterface
{
public:
    using AccessibleItem::AccessibleItem;

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // Offered only while the field can be edited. The cast matters: with two base classes the
        // interface may sit at another address than this, and the caller gets a bare void pointer.
        if (type == QAccessible::EditableTextInterface && editable())
            return static_cast<QAccessibleEditableTextInterface *>(this);
        return AccessibleItem::interface_cast(type);
    }

    void deleteText(int startOffset, int endOffset) override { replaceText(startOffset, endOffset, QString()); }
    void insertText(int offset, const QString &text) override { replaceText(offset, offset, text); }

    void replaceText(int startOffset, int endOffset, const QString &text) override
    {
        if (!editable())
            return;
        const int length = item()->property("length").toInt();
        // Offsets may come reversed or out of range: with length 5, a call with 7 and 2 removes
        // from 2 to 5, and the new text goes in at 2.
        const int start = qBound(0, qMin(startOffset, endOffset), length);
        const int end = qBound(0, qMax(startOffset, endOffset), length);
        // The field's own editing calls: what typing would do, limits and signals included.
        if (end > start)
            QMetaObject::invokeMethod(item(), "remove", Q_ARG(int, start), Q_ARG(int, end));
        if (!text.isEmpty())
            QMetaObject::invokeMethod(item(), "insert", Q_ARG(int, start), Q_ARG(QString, text));
    }

private:
    // Asked on every call, since the field may become read-only or disabled after a tool has
    // obtained the interface.
    bool editable() const
    {
        return item() && item()->isEnabled() && !item()->property("readOnly").toBool()
            && role() == QAccessible::EditableText;
    }
};

// Returning null leaves the object to the factories installed earlier.
QAccessibleInterface *itemFactory(const QString &, QObject *object)
{
    if (!object || !object->isQuickItemType())
        return nullptr;
    auto *item = static_cast<QQuickItem *>(object);
    // The same items Qt Quick itself makes accessible.
    if (!QQuickItemPrivate::get(item)->isAccessible)
        return nullptr;
    // Matched by class name along the inheritance chain, so controls derived from the text input
    // are included.
    if (object->inherits("QQuickTextInput"))
        return new AccessibleTextInput(item);
    return new AccessibleItem(item);
}

} // namespace

void installAccessibleItems()
{
    // Qt keeps one entry per factory: a second call changes nothing.
    QAccessible::installFactory(itemFactory);
}

} // namespace rovuder
