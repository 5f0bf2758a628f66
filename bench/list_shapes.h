// The six shapes of XML property list that cost a reader the most per byte, each made at any
// size within the limits a list keeps (16 MiB, 512 levels, 131,072 values).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bench {

enum class Shape { entities, characterReferences, cdata, comments, manyKeys, deepNesting };

inline constexpr Shape kShapes[] = {Shape::entities, Shape::characterReferences,
                                    Shape::cdata,    Shape::comments,
                                    Shape::manyKeys, Shape::deepNesting};

[[nodiscard]] std::string_view nameOf(Shape shape);

// A list of `shape` of exactly `bytes` bytes (at least a few KiB), a dictionary as the
// platform's writer lays it out; what the shape leaves over is whitespace before the end.
[[nodiscard]] std::string shapedList(Shape shape, std::size_t bytes);

// A list that holds an empty dictionary, with the same declaration and document type.
[[nodiscard]] std::string emptyList();

}  // namespace bench
