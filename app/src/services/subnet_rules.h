#pragma once

#include <QString>
#include <optional>

namespace kestrova {

// Which addresses are LAN hosts worth scanning, which /24 subnet an address or a typed text names,
// and how likely an interface is to lead to the home network. Pure rules without state.
//
// Address parts are read as plain decimal and written back in canonical form: "192.168.010"
// names 192.168.10, never what a socket library would make of a leading zero (octal 8).
class SubnetRules
{
public:
    // A host address (not .0 or .255) of 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
    static bool isUsableLanAddress(const QString &address);
    // The first three parts of a usable address, such as "192.168.1"; none otherwise.
    static std::optional<QString> subnetFromAddress(const QString &address);
    // What the user typed, a subnet base or a host address, as a subnet base; none when it names
    // no private subnet.
    static std::optional<QString> normaliseSubnetBase(const std::optional<QString> &text);
    // 0 (best) to 4: the rank of an interface by its name.
    static int interfacePriority(const QString &interfaceName);
};

} // namespace kestrova
