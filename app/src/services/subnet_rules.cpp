#include "services/subnet_rules.h"

#include <QList>
#include <QStringList>
#include <algorithm>

namespace kestrova {

namespace {

using AddressParts = QList<int>;

// The dotted parts of an address text as numbers: plain decimal digits, 0 to 255 each. Leading
// zeros are decimal too; anything else (signs, blanks, hex, empty parts) is no address.
std::optional<AddressParts> decimalParts(const QString &text)
{
    AddressParts parts;
    for (const QString &part : text.split(u'.')) {
        if (part.isEmpty() || !std::all_of(part.cbegin(), part.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
            return std::nullopt;
        bool parsed = false;
        const int value = part.toInt(&parsed, 10);
        if (!parsed || value > 255)
            return std::nullopt;
        parts.append(value);
    }
    return parts;
}

bool isUsable(const AddressParts &value)
{
    if (value.size() != 4)
        return false;
    if (value[0] == 0 || value[0] == 127 || value[0] >= 224)
        return false;
    if (value[3] == 0 || value[3] == 255)
        return false;
    if (value[0] == 169 && value[1] == 254)
        return false;
    if (value[0] == 192 && value[1] == 0 && value[2] == 0)
        return false;
    if (value[0] == 10)
        return true;
    if (value[0] == 172 && value[1] >= 16 && value[1] <= 31)
        return true;
    return value[0] == 192 && value[1] == 168;
}

// The canonical text of a subnet: the first three parts, in decimal without leading zeros.
QString baseText(const AddressParts &parts)
{
    return QStringLiteral("%1.%2.%3").arg(parts[0]).arg(parts[1]).arg(parts[2]);
}

} // namespace

bool SubnetRules::isUsableLanAddress(const QString &address)
{
    const std::optional<AddressParts> parts = decimalParts(address);
    return parts && isUsable(*parts);
}

std::optional<QString> SubnetRules::subnetFromAddress(const QString &address)
{
    const std::optional<AddressParts> parts = decimalParts(address);
    if (!parts || !isUsable(*parts))
        return std::nullopt;
    return baseText(*parts);
}

std::optional<QString> SubnetRules::normaliseSubnetBase(const std::optional<QString> &text)
{
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    std::optional<AddressParts> parts = decimalParts(trimmed);
    if (parts && parts->size() == 3)
        parts->append(1); // a base names a subnet when its first host is usable
    if (!parts || !isUsable(*parts))
        return std::nullopt;
    return baseText(*parts);
}

int SubnetRules::interfacePriority(const QString &interfaceName)
{
    // Wi-Fi and the first Ethernet port are where a home network usually is; tunnels, bridges
    // and peer-to-peer links rarely lead to inverters.
    const QString name = interfaceName.toLower();
    if (name == u"en0" || name.startsWith(u"wlan") || name.contains(u"wifi"))
        return 0;
    if (name.startsWith(u"en"))
        return 1;
    if (name.startsWith(u"eth"))
        return 2;
    for (const char16_t *prefix : {u"pdp", u"utun", u"awdl", u"llw", u"bridge"}) {
        if (name.startsWith(QStringView(prefix)))
            return 4;
    }
    return 3;
}

} // namespace kestrova
