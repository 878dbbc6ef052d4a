#include "counter/run_counter.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include "cgi/output.h"
#include "cgi/request.h"
#include "counter/arguments.h"
#include "counter/fragment.h"
#include "counter/site.h"
#include "counter/web_create.h"
#include "platform/clock.h"
#include "platform/failure.h"
#include "platform/std_io.h"
#include "store/counter_store.h"
#include "visitors/decide.h"
#include "visitors/redis_visitors.h"

namespace wickerbell {

namespace {

std::string Fragment(const CounterRecord& record, const RunOptions& options,
                     const Settings& settings) {
    std::string fragment;
    fragment.reserve(512);  // the tags and a count of ten digits under a long image path
    if (settings.MetaTags) {
        fragment += FirstDescriptionLine();
        fragment += SecondDescriptionLine();
    } else {
        fragment += kStartWithoutTags;
    }
    if (options.ShowCount) AppendCount(fragment, record, options, settings.ImageBase);
    return fragment;
}

// Whether the site's visitor filter lets this view add a hit (kCounted), else why not; its notes
// go to `logLines`, what it marked in the table to `mark`. The site is named by where its counts
// live.
ViewOutcome VisitorCounts(const Viewer& viewer, const Site& site, std::string_view counterName,
                          VisitorMark& mark, std::vector<std::string>& logLines) {
    if (site.visitorTable == nullptr || !site.visitors.settings.FiltersViews()) {
        return ViewOutcome::kCounted;
    }
    // Without REMOTE_ADDR the run is no web request the server described (a run by hand, or a
    // server whose exec passes no request variables, as lighttpd's): judging its missing
    // User-Agent as a crawler's would drop every view.
    if (!viewer.named) {
        logLines.push_back(
            "visitor filter: no REMOTE_ADDR in the environment, so no visitor to judge; view "
            "counted");
        return ViewOutcome::kCounted;
    }
    const auto name = [&site] {
        const Settings& settings = site.loaded.settings;
        return VisitorSiteName(site.stores.settings(),
                               settings.HasDataPath ? DataFilePath(settings) : std::string());
    };
    VisitorVerdict verdict =
        DecideVisit(site.visitors.settings,
                    {viewer.remoteAddr, viewer.forwardedFor, viewer.userAgent, counterName, name},
                    SecondsNow(), *site.visitorTable);
    for (std::string& note : verdict.notes) logLines.push_back(std::move(note));
    mark = std::move(verdict.mark);
    if (verdict.count) return ViewOutcome::kCounted;
    switch (verdict.reason) {
        case VisitReason::kIgnoredAddress:
            return ViewOutcome::kIgnoredAddress;
        case VisitReason::kBot:
            return ViewOutcome::kBot;
        default:
            return ViewOutcome::kRepeat;
    }
}

// Nanoseconds on the steady clock, for the store's time.
std::int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A view the filter marked whose hit was not counted after all: taken back from the table, so
// that the visitor's next view counts.
void ForgetVisit(const Site& site, const VisitorMark& mark, std::vector<std::string>& logLines) {
    if (!mark.set || site.visitorTable == nullptr) return;
    std::string note = site.visitorTable->Forget(mark);
    if (!note.empty()) logLines.push_back(std::move(note));
}

std::string_view Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

CounterAnswer Refuse(std::string_view message, int status, std::string logLine) {
    return {.status = status,
            .text = std::string(message),
            .logLines = {std::move(logLine)},
            .record = {},
            .warning = {}};
}

}  // namespace

CounterAnswer AnswerCounter(const CounterCall& call) {
    const ParsedArguments& arguments = call.arguments;
    Site& site = call.site;
    const std::string& settingsPath = site.settingsPath;
    const LoadedSettings& loaded = site.loaded;
    StorePool& stores = site.stores;
    const RunPolicy& policy = call.policy;
    const Settings& settings = loaded.settings;
    const bool wanted = arguments.options.CountHit && policy.CountHits;
    if (!stores.error().empty() || (!settings.HasDataPath && !stores.redis())) {
        CounterAnswer refused =
            Refuse(kNoSettingsMessage, kExitNoSettings,
                   stores.error().empty() ? DescribeMissingDataPath(settingsPath, loaded)
                                          : settingsPath + ": " + stores.error());
        if (wanted && !arguments.CounterName.empty()) refused.view = ViewOutcome::kStoreFailed;
        return refused;
    }
    if (arguments.CounterName.empty()) {
        return Refuse("", kExitNoCounterName, "no counter name in the arguments");
    }
    if (arguments.options.ResetCount && !policy.AllowReset) {
        return Refuse(
            kResetRefusedMessage, kExitRefused,
            "refused a reset of \"" + LogValue(arguments.CounterName) + "\" from the web");
    }

    CounterAnswer answer;
    // The filter is asked only for a view that would count; a view it drops shows as under /I.
    VisitorMark mark;
    const ViewOutcome filtered =
        wanted ? VisitorCounts(call.viewer, site, arguments.CounterName, mark, answer.logLines)
               : ViewOutcome::kNoHit;
    const bool count = filtered == ViewOutcome::kCounted;
    // A name with control bytes would be damage in every list, log and CSV of the counters: no
    // counter of it is made. One that has it already (made before this rule) counts on.
    const bool soundName = !HoldsControlBytes(arguments.CounterName);
    CounterUpdate update;
    // The day comes off the same clock as "since". On the system's clock the store works it out
    // itself, from the moment of the hit.
    std::string fixedDay;
    ViewDay day;
    if (settings.KeepHistory && call.today == TodayText) {
        day = ViewDay::LocalAt(std::time(nullptr));
    } else if (settings.KeepHistory) {
        fixedDay = DayOfSince(call.today());
        day = ViewDay::On(fixedDay);
    }
    CounterRequest request{.name = arguments.CounterName,
                           .reset = arguments.options.ResetCount,
                           .count = count,
                           .today = call.today,
                           .create = policy.AllowCreate && soundName,
                           .day = day};
    // A view from the web that counts may create its counter, as the site's guardrails say.
    std::optional<WebCreation> creation;
    std::function<bool()> approve;
    if (policy.WebCreate && count && !request.create) {
        creation.emplace(site, call.viewer, arguments.CounterName);
        approve = [&creation] { return creation->Approve(); };
        request.approveCreate = &approve;
        request.createLimit = site.webCreate.settings.limit;
    }
    {
        const StorePool::Lease store = stores.Borrow();
        if (store.get() == nullptr) {
            CounterAnswer refused =
                Refuse(kNoSettingsMessage, kExitNoSettings, settingsPath + ": no store");
            ForgetVisit(site, mark, refused.logLines);
            if (wanted) refused.view = ViewOutcome::kStoreFailed;
            return refused;
        }
        const std::int64_t start = call.timeStore ? SteadyNanoseconds() : 0;
        update = store.get()->Hit(request);
        if (call.timeStore) answer.storeNanoseconds = SteadyNanoseconds() - start;
    }
    const CreationRefusal refusal =
        creation ? creation->Finish(request, update, answer.logLines) : CreationRefusal{};
    if (!update.ok || update.missing) ForgetVisit(site, mark, answer.logLines);
    if (!update.warning.empty()) {
        answer.warning =
            stores.redis() ? update.warning : DataFilePath(settings) + ": " + update.warning;
    }
    if (!update.ok) {
        // "" when a store known to be down has been logged once already (store_breaker.h).
        if (!update.failure.empty()) answer.logLines.push_back(update.failure);
        answer.status = kExitDataFileFailed;
        // Sites on the data file keep the message they always had.
        answer.text = stores.redis() ? kStoreFailedMessage : kDataFileMessage;
        if (wanted) answer.view = ViewOutcome::kStoreFailed;
    } else if (update.missing && refusal.httpStatus != 0) {
        answer.status = kExitRefused;
        answer.text = refusal.message;
        answer.creationRefusal = refusal.httpStatus;
        answer.retryAfterSeconds = refusal.retryAfterSeconds;
        if (wanted) answer.view = ViewOutcome::kUnknownCounter;
    } else if (update.missing) {
        answer.logLines.push_back(
            "refused to create the counter \"" + LogValue(arguments.CounterName) + "\" " +
            (soundName ? "from the web"
                       : "whose name holds control bytes (such as a tab, a line end or an "
                         "escape), which a counter name may not hold; nothing written"));
        answer.status = kExitRefused;
        answer.text = kUnknownCounterMessage;
        if (wanted) answer.view = ViewOutcome::kUnknownCounter;
    } else {
        answer.view = filtered;
        answer.text = Fragment(update.record, arguments.options, settings);
        answer.today = update.today;
        answer.dayKept = update.dayKept;
        answer.record = std::move(update.record);
    }
    return answer;
}

int RunCounter(std::string_view argumentText, const RunPolicy& policy, TodayFunction today) {
    // The body is taken in on every run, before anything is written, even when the run then
    // ends with a message.
    StartRequest();
    Site site(SiteKind::kPerView);
    for (const std::string& note : site.visitors.notes) LogError(note);
    // The visitor as the server names it for an SSI exec or a CGI program; looked at only when
    // a setting filters views, so a site without the filter pays for nothing more.
    Viewer viewer;
    std::string forwardedFor;  // every line of the header, as the server may pass each on
    if (site.visitorTable != nullptr) {
        forwardedFor = JoinedVariable(environ, "HTTP_X_FORWARDED_FOR");
        viewer = {.named = std::getenv("REMOTE_ADDR") != nullptr,
                  .remoteAddr = Environment("REMOTE_ADDR"),
                  .forwardedFor = forwardedFor,
                  .userAgent = Environment("HTTP_USER_AGENT")};
    }
    const CounterAnswer answer = AnswerCounter({.arguments = ParseArguments(argumentText),
                                                .site = site,
                                                .policy = policy,
                                                .viewer = viewer,
                                                .today = today});
    for (const std::string& line : answer.logLines) LogError(line);
    if (!answer.warning.empty()) LogError(answer.warning);
    if (answer.text.empty() || SendText(answer.text)) return answer.status;
    const int error = errno;  // of the failed write, before anything else can change it
    LogError("writing the answer: " + ErrorText(error) +
             (answer.status == kExitOk ? " (the hit itself was counted)" : ""));
    if (answer.status != kExitOk) return answer.status;
    return kExitOutputFailed;
}

}  // namespace wickerbell
