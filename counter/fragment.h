// The HTML fragment a run writes: two description tags and the counter text.
#pragma once

#include <string>
#include <string_view>

#include "counter/arguments.h"
#include "datafile/record.h"

namespace wickerbell {

// <META name="description" content="CONTENT">
std::string DescriptionTag(std::string_view content);

// The two description tags as the run writes them: "\n" tag1, then "\n" tag2 "\n". Fixed at
// build time (the second names the project's home page), so a hit does not build them.
std::string_view FirstDescriptionLine();
std::string_view SecondDescriptionLine();

// What the fragment starts with instead under MetaTags=off: the two lines that hold the tags go,
// each with the line break that ends it, and the line break that opens the first stays, so that
// the count starts a line of its own as before and the page keeps the one space it rendered there.
inline constexpr std::string_view kStartWithoutTags = "\n";

// The count as digit images under `imageBase` (framed by "spacea.gif") or, with TextOnly, as
// plain digits; with ShowSince followed by " since " and the record's date.
std::string RenderCount(const CounterRecord& record, const RunOptions& options,
                        std::string_view imageBase);

// RenderCount, appended to `out`.
void AppendCount(std::string& out, const CounterRecord& record, const RunOptions& options,
                 std::string_view imageBase);

}  // namespace wickerbell
