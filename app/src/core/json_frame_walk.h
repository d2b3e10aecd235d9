#pragma once

#include "core/json_string_walk.h"

#include <QString>
#include <QStringView>
#include <cstddef>
#include <optional>

namespace kestrova {

// One quick walk over a JSON message, before or instead of a full parse.
namespace JsonFrameWalk {

// What the walk finds: a key that one object holds twice, and the text of the top-level `data`
// member when it is a string that reads as it stands (no escape, no control character). Strings
// are skipped whole. A text that no parser takes may be left part-way (`readable` false): a full
// parse then says what is wrong with it.
struct Walk {
    std::optional<QString> repeatedKey;
    std::optional<JsonStringWalk::StringToken> plainData;
    bool readable = true;
};

// Deeper than any text Qt's parser takes: the walk stops there instead of growing its stack.
constexpr std::size_t deepestWalk = 4096;

// Keys compare exactly as Qt's parser would merge them. A repeated key is a copy: the walk keeps
// nothing of `text` but the data's place in it.
Walk walkFrame(QStringView text);

} // namespace JsonFrameWalk

} // namespace kestrova
