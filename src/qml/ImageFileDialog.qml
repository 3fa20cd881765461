import QtQuick
import QtQuick.Dialogs

// The toolkit's file dialog for one picture: files only, one at a time. finished() carries the
// chosen file, or an empty address when the dialog was closed without a choice.
FileDialog {
    signal finished(url file)

    fileMode: FileDialog.OpenFile
    nameFilters: ["Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.tif *.tiff *.heic *.heif)"]
    onAccepted: finished(selectedFile)
    onRejected: finished("")
}
