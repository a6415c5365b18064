// SPDX-License-Identifier: MIT
/* BlueZ's AcquireNotify, as the command-line host, bench and e2e take it:
 * the call, whose reply carries the socket in its descriptor list (the
 * generated binding's own call drops that list), and the reading of one
 * notification from the socket, whole whatever its size. */
#ifndef VANTLE_NOTIFY_SOCKET_H
#define VANTLE_NOTIFY_SOCKET_H

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

namespace vantle_glib {

/* AcquireNotify on a proxy of an org.bluez.GattCharacteristic1 object,
 * with no options: the socket (the caller's to close) and the MTU BlueZ
 * announced with it; -1 with `error` set when BlueZ refused or the answer
 * holds no socket. */
inline int acquire_notify(GDBusProxy *proxy, int timeoutMs, GCancellable *cancellable, guint16 &mtu,
                          GError **error)
{
    GUnixFDList *fds = nullptr;
    GVariant *reply = g_dbus_proxy_call_with_unix_fd_list_sync(
        proxy, "AcquireNotify", g_variant_new("(@a{sv})", g_variant_new("a{sv}", nullptr)),
        G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &fds, cancellable, error);
    int fd = -1;
    if (reply && (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(hq)")) || !fds)) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "AcquireNotify answered no socket");
    } else if (reply) {
        gint32 index = -1;
        g_variant_get(reply, "(hq)", &index, &mtu);
        fd = g_unix_fd_list_get(fds, index, error); /* a duplicate: the list's own goes with it */
    }
    if (reply)
        g_variant_unref(reply);
    if (fds)
        g_object_unref(fds);
    return fd;
}

enum class PacketRead {
    Packet, /* `packet` holds the next notification, whole */
    None,   /* nothing there now (a non-blocking socket) */
    Closed, /* BlueZ closed the socket */
    Failed, /* errno tells */
};

/* Reads the next notification from an AcquireNotify socket
 * (SOCK_SEQPACKET: one packet per value).  The packet's size is asked of
 * the packet itself first (MSG_PEEK | MSG_TRUNC), so no packet is cut to
 * the size of a buffer. */
inline PacketRead read_packet(int fd, std::vector<uint8_t> &packet)
{
    for (;;) {
        /* Blocks on a blocking socket, as a read would. */
        const ssize_t size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (size < 0 && errno == EINTR)
            continue;
        if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return PacketRead::None;
        if (size < 0)
            return PacketRead::Failed;
        if (size == 0) {
            /* The end of the socket, or an empty value: only a packet that
             * is there while the peer is still there is a value. */
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) != 1 || (p.revents & (POLLHUP | POLLERR)))
                return PacketRead::Closed;
        }
        packet.resize(static_cast<size_t>(size));
        const ssize_t n = recv(fd, packet.data(), packet.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return PacketRead::Failed;
        packet.resize(static_cast<size_t>(n));
        return PacketRead::Packet;
    }
}

} // namespace vantle_glib

#endif /* VANTLE_NOTIFY_SOCKET_H */
