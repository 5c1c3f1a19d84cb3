/*
 * Reads the host name through a replaceable reader and cuts it to its first label.
 */
#include "app/connect-ui/hostname.hpp"

#include <unistd.h>

#include <QStringList>
#include <array>
#include <cstring>

namespace BrantelConnect::Hostname {

QString current() {
    return current([](char* buffer, std::size_t size) { return ::gethostname(buffer, size); });
}

QString current(const Reader& read) {
    std::array<char, 256> buffer{};
    (void)read(buffer.data(), buffer.size());
    // A name that fills all 256 bytes may lack a terminating zero, so the search stops at the
    // buffer's end.
    const std::size_t length = ::strnlen(buffer.data(), buffer.size());
    const QString decoded = QString::fromUtf8(buffer.data(), static_cast<qsizetype>(length));
    // "studio.lan" gives "studio"; ".." leaves no piece and comes back whole.
    const QStringList pieces = decoded.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? decoded : pieces.front();
}

}  // namespace BrantelConnect::Hostname
