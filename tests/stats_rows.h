// The stats page as a reader sees it, and the same rows as the store holds them, for the tests
// of every program that serves the page.
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

namespace wickerbell::testing {

struct SeenRow {
    std::string name;
    std::string total;  // digits only
    std::string today;
    bool operator==(const SeenRow&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const SeenRow& row) {
        return os << row.name << " " << row.total << " " << row.today;
    }
};

inline std::string WithoutCommas(std::string text) {
    std::erase(text, ',');
    return text;
}

inline std::string Unescaped(const std::string& text) {
    std::string plain;
    for (std::size_t at = 0; at < text.size();) {
        bool replaced = false;
        for (const auto& [entity, byte] : {std::pair<const char*, char>{"&lt;", '<'},
                                           {"&gt;", '>'},
                                           {"&quot;", '"'},
                                           {"&apos;", '\''},
                                           {"&amp;", '&'}}) {
            if (text.compare(at, std::string(entity).size(), entity) == 0) {
                plain += byte;
                at += std::string(entity).size();
                replaced = true;
                break;
            }
        }
        if (!replaced) plain += text[at++];
    }
    return plain;
}

// The rows of the page's table in their order: "<tr><th scope="row">NAME</th><td>TOTAL</td>
// <td>TODAY</td>".
inline std::vector<SeenRow> RowsOfStatsPage(const std::string& html) {
    std::vector<SeenRow> rows;
    const std::string open = "<tr><th scope=\"row\">";
    const auto cell = [&html](std::size_t& at, const std::string& start, const std::string& end) {
        const std::size_t from = html.find(start, at) + start.size();
        at = html.find(end, from);
        return html.substr(from, at - from);
    };
    for (auto at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
        SeenRow row;
        row.name = Unescaped(cell(at, open, "</th>"));
        row.total = WithoutCommas(cell(at, "<td>", "</td>"));
        row.today = WithoutCommas(cell(at, "<td>", "</td>"));
        rows.push_back(row);
    }
    return rows;
}

// Every counter as wickerbell-admin reads it from the site's store: its total (list --csv) and
// today's views (history NAME --days 1 --csv), in the order of the list. Names hold no comma.
inline std::vector<SeenRow> RowsOfStore(const TestSite& site) {
    std::vector<SeenRow> rows;
    const RunResult list = site.Run(WICKERBELL_ADMIN_BINARY, {"list", "--csv"});
    std::string_view rest = list.out;
    rest.remove_prefix(rest.find('\n') + 1);  // the heading
    while (!rest.empty()) {
        const std::string line(rest.substr(0, rest.find('\n')));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const auto comma = line.find(',');
        SeenRow row{line.substr(0, comma),
                    line.substr(comma + 1, line.find(',', comma + 1) - comma - 1), ""};
        const RunResult days =
            site.Run(WICKERBELL_ADMIN_BINARY, {"history", row.name, "--days", "1", "--csv"});
        row.today = days.out.substr(days.out.rfind(',') + 1);
        while (!row.today.empty() && row.today.back() == '\n') row.today.pop_back();
        rows.push_back(row);
    }
    return rows;
}

}  // namespace wickerbell::testing
