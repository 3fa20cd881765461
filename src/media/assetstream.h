#pragma once

#include <QString>

struct mpv_handle;

namespace rovuder {

// Serves "asset://<path>" to libmpv from the application's assets: the path is looked up under
// the asset root (the embedded resources unless a test points it at a folder). Paths that climb
// out of the root are refused.
class AssetStream
{
public:
    static constexpr const char *scheme = "asset";

    static void registerOn(mpv_handle *handle);
    // ":/" (the resources) by default.
    static void setRoot(const QString &root);
    static QString root();
    // The file an asset address names, or an empty string when it names none that may be served.
    static QString resolve(const QString &address);
};

} // namespace rovuder
