// Any text typed as a subnet or listed as an interface address: the subnet rules agree with a plain
// reading of them, written here on its own. A dotted part is decimal digits worth at most 255
// (leading zeros do not make it octal); a usable LAN address is private (10/8, 172.16/12,
// 192.168/16) and not the network or broadcast host; a subnet comes out in canonical decimal form.

#include "fuzz_support.h"
#include "services/subnet_rules.h"

#include <optional>

using namespace kestrova;
using kestrova::fuzz::require;

namespace {

std::optional<QList<int>> plainParts(const QString &text, qsizetype expected)
{
    const QStringList parts = text.split(u'.');
    if (parts.size() != expected)
        return std::nullopt;
    QList<int> values;
    for (const QString &part : parts) {
        if (part.isEmpty())
            return std::nullopt;
        int value = 0;
        for (const QChar c : part) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
            value = qMin(value * 10 + (c.unicode() - u'0'), 256);
        }
        if (value > 255)
            return std::nullopt;
        values.append(value);
    }
    return values;
}

bool isPrivate(int first, int second)
{
    return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

bool plainUsableAddress(const QString &text)
{
    const auto parts = plainParts(text, 4);
    return parts && isPrivate(parts->at(0), parts->at(1)) && parts->at(3) != 0 && parts->at(3) != 255;
}

QString canonicalBase(const QList<int> &parts)
{
    return QStringLiteral("%1.%2.%3").arg(parts[0]).arg(parts[1]).arg(parts[2]);
}

std::optional<QString> plainSubnet(const QString &typed)
{
    const QString text = typed.trimmed();
    if (const auto base = plainParts(text, 3); base && isPrivate(base->at(0), base->at(1)))
        return canonicalBase(*base);
    if (const auto address = plainParts(text, 4); address && plainUsableAddress(text))
        return canonicalBase(*address);
    return std::nullopt;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));

    require(SubnetRules::isUsableLanAddress(text) == plainUsableAddress(text),
            "a usable LAN address is a private host address of decimal parts");
    const std::optional<QString> fromAddress = SubnetRules::subnetFromAddress(text);
    require(fromAddress.has_value() == plainUsableAddress(text), "only a usable address has a subnet");
    if (fromAddress)
        require(fromAddress == plainSubnet(text), "an address's subnet is in canonical decimal form");

    const std::optional<QString> typed = SubnetRules::normaliseSubnetBase(text);
    require(typed == plainSubnet(text), "a typed subnet comes out in canonical decimal form, or not at all");
    if (typed)
        require(SubnetRules::normaliseSubnetBase(*typed) == typed, "a canonical subnet stays as it is");

    const int priority = SubnetRules::interfacePriority(text);
    require(priority >= 0 && priority <= 4, "an interface priority is 0 to 4");
    return 0;
}
