/*
 * Reads what the X server holds about windows in two ways. One is a fresh xcb connection opened
 * for each call, used for the title, the map state, the parent and geometry, and the titles of
 * managed windows. The other runs xprop and xwininfo and parses their text. TXConnection owns the
 * connection for the length of one call and wraps atom lookup and property reads, while TReply
 * frees the replies xcb returns. A failed connection or a missing reply gives an empty or default
 * result rather than an error.
 */
#include "XWindows.h"

#include "HangGuard.h"

#include <QProcess>
#include <QRegularExpression>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <xcb/xcb.h>

namespace {
// xcb returns replies as malloc'd memory that the caller must free, so TReply releases them with
// std::free.
struct TFreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <class T> using TReply = std::unique_ptr<T, TFreeReply>;

class TXConnection {
public:
    // A null display name makes xcb use DISPLAY. xcb writes the preferred screen number into
    // FScreen, and Root reads it later.
    TXConnection() : FConnection(xcb_connect(nullptr, &FScreen)) {}
    ~TXConnection() { xcb_disconnect(FConnection); }
    TXConnection(const TXConnection&) = delete;
    TXConnection& operator=(const TXConnection&) = delete;

    bool Ok() const { return !xcb_connection_has_error(FConnection); }
    xcb_connection_t* Get() const { return FConnection; }
    xcb_window_t Root() const {
        // Steps through the setup's screen list to the preferred screen. For example, FScreen 1
        // steps once, past screen 0.
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(FConnection));
        for (int i = 0; i < FScreen; ++i)
            xcb_screen_next(&it);
        return it.data->root;
    }
    xcb_atom_t Atom(const char* name) const {
        // only_if_exists 0 lets the server create the atom if needed. A failed request gives
        // XCB_ATOM_NONE.
        const TReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
            FConnection, xcb_intern_atom(FConnection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr));
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    }
    TReply<xcb_get_property_reply_t> Property(xcb_window_t window, const char* name, xcb_atom_t type) const {
        // Reads up to 1 << 16 32-bit units from offset 0 without deleting anything. A property of
        // a type other than the requested one comes back with no value.
        return TReply<xcb_get_property_reply_t>(xcb_get_property_reply(
            FConnection, xcb_get_property(FConnection, 0, window, Atom(name), type, 0, 1 << 16), nullptr));
    }

private:
    // FScreen is declared before FConnection, so its zero initialiser runs first and keeps the
    // value that xcb_connect writes in the constructor.
    int FScreen = 0;
    xcb_connection_t* FConnection;
};

QString Title(const TXConnection& x, xcb_window_t window) {
    const auto reply = x.Property(window, "_NET_WM_NAME", x.Atom("UTF8_STRING"));
    // Format 8 is a byte string. An unset property comes back with format 0, which gives an empty
    // title.
    if (!reply || reply->format != 8)
        return {};
    return QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply.get())),
                             xcb_get_property_value_length(reply.get()));
}
} // namespace

QString XWindowTitle(WId window) {
    const TXConnection x;
    return x.Ok() ? Title(x, static_cast<xcb_window_t>(window)) : QString();
}

bool XWindowViewable(WId window) {
    const TXConnection x;
    if (!x.Ok())
        return false;
    const TReply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(
        x.Get(), xcb_get_window_attributes(x.Get(), static_cast<xcb_window_t>(window)), nullptr));
    // Only VIEWABLE counts. UNMAPPED, and UNVIEWABLE (mapped, but under an unmapped ancestor),
    // both give false.
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

TXWindowPlace XWindowPlace(WId window) {
    const TXConnection x;
    if (!x.Ok())
        return {};
    const auto id = static_cast<xcb_window_t>(window);
    const TReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(x.Get(), xcb_query_tree(x.Get(), id), nullptr));
    const TReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(x.Get(), xcb_get_geometry(x.Get(), id), nullptr));
    if (!tree || !geometry)
        return {};
    // x and y are relative to the parent's origin, not the screen. If the window has gone, either
    // reply is null, and the result keeps parent 0.
    return {tree->parent, QRect(geometry->x, geometry->y, geometry->width, geometry->height)};
}

QStringList XManagedWindowTitles() {
    const TXConnection x;
    if (!x.Ok())
        return {};
    const auto reply = x.Property(x.Root(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW);
    if (!reply || reply->format != 32)
        return {};
    const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    QStringList titles;
    // The value length is in bytes and each window id takes 4, so 12 bytes list 3 windows. Each
    // title costs one more round trip.
    for (int i = 0; i < xcb_get_property_value_length(reply.get()) / 4; ++i)
        titles.append(Title(x, windows[i]));
    return titles;
}

namespace {
QString Output(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    // The wait is bounded by HangGuardMs. A hang or a failed start gives an empty string.
    if (!p.waitForFinished(HangGuardMs))
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}
} // namespace

QList<qint64> XPropertyNumbers(const QString& answer) {
    QList<qint64> numbers;
    // Takes the text after '=' first, then after '#'; an answer with neither gives an empty list.
    qsizetype at = answer.indexOf(u'=');
    if (at < 0)
        at = answer.indexOf(u'#');
    if (at < 0)
        return numbers;
    for (const QString& item : answer.mid(at + 1).split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        // With base 0, hex ids and decimal values both parse, and unparsable items are dropped.
        const qint64 n = item.trimmed().toLongLong(&ok, 0);
        if (ok)
            numbers.append(n);
    }
    return numbers;
}

QString XProperty(const QString& window, const QString& name) {
    const QStringList target =
        window == u"-root" ? QStringList{window} : QStringList{QStringLiteral("-id"), window};
    return Output(QStringLiteral("xprop"), target + QStringList{QStringLiteral("-notype"), name}).trimmed();
}

QString XWindowId(quint64 window) {
    return QStringLiteral("0x") + QString::number(window, 16);
}

QRect XWindowRect(const QString& window) {
    const QString info = Output(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window});
    const auto value = [&](const QString& label) {
        const QRegularExpressionMatch m =
            QRegularExpression(QRegularExpression::escape(label) + QStringLiteral(":\\s*(-?\\d+)"))
                .match(info);
        // A label missing from the report reads as 0.
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    };
    return QRect(value(QStringLiteral("Absolute upper-left X")),
                 value(QStringLiteral("Absolute upper-left Y")), value(QStringLiteral("Width")),
                 value(QStringLiteral("Height")));
}
