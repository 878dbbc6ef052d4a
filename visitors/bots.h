// Which User-Agents are crawlers, for IgnoreBots=yes.
#pragma once

#include <string_view>

namespace wickerbell {

// The words that mark a crawler when they appear anywhere in a User-Agent, in any ASCII case.
// Short on purpose: each is in the User-Agent of the big crawlers and link previewers
// (Googlebot, bingbot, Baiduspider, Yahoo! Slurp, "Google Web Preview", facebookexternalhit,
// ia_archiver), and in no browser's.
inline constexpr std::string_view kBotWords[] = {"bot",     "crawl",       "spider",  "slurp",
                                                 "preview", "externalhit", "archiver"};

// Marks of an image proxy that fetches the image again for each person who views a page
// (GitHub's camo, Google's image proxy for Gmail, other "imageproxy"/"imgproxy" services): such
// a fetch stands for a real viewer, so it is never taken for a crawler, even where the proxy's
// User-Agent also holds a bot word (for example in a link to its "robots" page).
inline constexpr std::string_view kViewerProxyWords[] = {"camo", "imageproxy", "imgproxy"};

// Phone makers whose model names hold a bot word ("CUBOT X30").
inline constexpr std::string_view kNotBotWords[] = {"cubot"};

// True when `userAgent` is empty or only blanks, or holds a bot word outside the exceptions
// above; false for every viewer proxy.
bool LooksLikeBot(std::string_view userAgent);

}  // namespace wickerbell
