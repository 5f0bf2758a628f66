// Property lists made to cost a reader memory, time or stack: what a hostile caller could leave
// where the helper reads. Also the way a binary list writes a number, for the tests that build
// binary lists of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testing_support {

// Appends the `size` low bytes of `v`, most significant first: how a binary list writes its
// integers, offsets and references.
void putBig(std::string& out, uint64_t v, int size);

// A binary dictionary {"Label": "job", "Copies": [s, s, ...]}: one ASCII string `s` of
// `stringBytes` bytes, referred to `references` times.
std::string sharedStringList(std::size_t stringBytes, unsigned references);

// An XML dictionary {"a": [true, true, ...]} with `count` values in the array, each written
// as "<true/>" with nothing between them.
std::string manyTruesList(std::size_t count);
inline constexpr std::size_t kTrueBytes = 7;

// A binary list {"Label": "job"} whose trailer claims `objects` objects.
std::string claimedObjectsList(uint64_t objects);

// An XML list whose internal DTD defines ten levels of entities, each ten of the one below
// (10^10 copies of "lol" once expanded), used in its "Label".
std::string billionLaughsList();

}  // namespace testing_support
