#include "counter/site.h"

#include "visitors/redis_visitors.h"
#include "visitors/table_file.h"

namespace wickerbell {

namespace {

// The data file for the store, "" when the settings give no DataPath.
std::string StoreDataPath(const LoadedSettings& loaded) {
    return loaded.settings.HasDataPath ? DataFilePath(loaded.settings) : std::string();
}

// A resident program's recent visitors stay in memory for the life of the process, across
// settings readings.
MemoryRecentVisitors& RecentVisitorsInMemory() {
    static MemoryRecentVisitors table;
    return table;
}

}  // namespace

Site::Site(SiteKind kind)
    : settingsPath(SettingsFilePath()),
      loaded(LoadSettings(settingsPath)),
      visitors(ParseVisitorSettings(loaded.section)),
      webCreate(ParseWebCreateSettings(loaded.section)),
      stores(ParseStoreSettings(loaded.section), StoreDataPath(loaded),
             kind == SiteKind::kResident) {
    OpenVisitorTable(kind);
}

Site::Site(SiteKind kind, std::string path, LoadedSettings settings)
    : settingsPath(std::move(path)),
      loaded(std::move(settings)),
      visitors(ParseVisitorSettings(loaded.section)),
      webCreate(ParseWebCreateSettings(loaded.section)),
      stores(ParseStoreSettings(loaded.section), StoreDataPath(loaded),
             kind == SiteKind::kResident) {
    OpenVisitorTable(kind);
}

void Site::OpenVisitorTable(SiteKind kind) {
    // A site without the filter opens nothing: no table file, no connection, no memory table
    // (2 MiB).
    const WebCreateSettings& create = webCreate.settings;
    if (!visitors.settings.FiltersViews() && !(create.on && create.perAddress > 0)) return;
    // The table shares the pool without owning it: the site holds both, the table ends first.
    ownTable_ = OpenRedisVisitors(std::shared_ptr<StorePool>(std::shared_ptr<void>(), &stores));
    if (!ownTable_ && kind == SiteKind::kPerView) {
        ownTable_ = std::make_unique<SharedRecentVisitors>(visitors.settings.TableFolder);
    }
    visitorTable = ownTable_ ? ownTable_.get() : &RecentVisitorsInMemory();
}

std::string Site::Unusable() const {
    if (loaded.failure) return DescribeFailure(settingsPath, loaded.failure);
    if (!stores.error().empty()) return settingsPath + ": " + stores.error();
    if (!loaded.settings.HasDataPath && !stores.redis()) {
        return DescribeMissingDataPath(settingsPath, loaded);
    }
    return "";
}

}  // namespace wickerbell
