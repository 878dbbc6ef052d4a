// A site as every program wires it: the settings file, the store it names (for a resident
// program, one that remembers where records are in the data file), the visitor filter and its
// table.
//
// Built in one place so that `wickerbell`, wickerbell.cgi and the resident programs cannot
// come to disagree on how a settings file becomes a counter. Nothing is connected, opened or
// logged while it is built: the store connects on its first use, the notes on bad visitor
// settings are for the caller to log (a resident program logs them only for a reading it
// keeps).
#pragma once

#include <memory>
#include <string>

#include "counter/web_create.h"
#include "settings/settings.h"
#include "store/store_pool.h"
#include "visitors/recent_visitors.h"
#include "visitors/visitor_settings.h"

namespace wickerbell {

// Which kind of program a site serves; it says where the recent visitors are kept when the
// settings do not put them in Redis.
enum class SiteKind {
    kPerView,   // started per view: the shared table file in VisitorTableFolder (tmpfs)
    kResident,  // answers many views: this process's memory; the data file's stores remember
                // where records are (store/record_places.h)
};

// Neither copied nor moved: the store pool is built in place (a page view on the data file pays
// for no allocation of its own), and the visitor table may point into it.
struct Site {
    // The settings as every program finds them (SettingsFilePath, LoadSettings).
    explicit Site(SiteKind kind);
    // The settings read already from `path` (which is named in log lines only).
    Site(SiteKind kind, std::string path, LoadedSettings settings);
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // Why this site cannot count a hit (the settings file unreadable, no DataPath nor Store=, a
    // bad store setting); "" when it can.
    std::string Unusable() const;

    const std::string settingsPath;
    const LoadedSettings loaded;
    const ParsedVisitorSettings visitors;     // `notes` for the caller to log
    const ParsedWebCreateSettings webCreate;  // `notes` for the web entries to log
    StorePool stores;                         // each hit borrows from it
    // The recent visitors; nullptr when no setting filters views and the web creates no
    // counters with a limit per address (which counts them in this table). Only its users read
    // a visitor's address, User-Agent and X-Forwarded-For: without it, a front need not gather
    // them.
    RecentVisitors* visitorTable = nullptr;

private:
    void OpenVisitorTable(SiteKind kind);

    std::unique_ptr<RecentVisitors> ownTable_;  // the table the site opened, when not shared
};

}  // namespace wickerbell
