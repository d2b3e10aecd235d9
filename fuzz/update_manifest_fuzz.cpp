// Any bytes as the body of the update manifest, taken as a manual check takes them: the checks of a
// fetched body (at most 1 MiB, strict UTF-8), the JSON, this platform's entry and the version
// comparison. The check always ends with a result; an update is offered only with an https
// download on a named host, a newer version and a file name, and its dialog text can be written.
// The same bytes, cut in two at the first line feed, as two version texts: comparing never crashes,
// is antisymmetric, transitive with a third version, and every version equals itself.

#include "core/http_text_fetcher.h"
#include "fuzz_support.h"
#include "services/update_service.h"
#include "ui/update_prompt_state.h"

#include <optional>

using namespace kestrova;
using kestrova::fuzz::isStrictUtf8;
using kestrova::fuzz::require;

namespace {

const QString installedVersion = QStringLiteral("1.4.2");
QByteArray servedBody;

// What the real fetcher does with a 2xx body, on the bytes at hand.
QCoro::Task<Outcome<QString>> serveBody(QUrl)
{
    Outcome<QString> text = HttpTextFetcher::bodyText(servedBody, HttpTextFetcher::defaultMaxBodyBytes);
    co_return text;
}

AgentUpdateService &updates()
{
    static AgentUpdateService service(AgentSettings(), serveBody, AgentUpdateService::systemClock,
                                      [] { return QStringLiteral("/nonexistent/kestrova-fuzz"); });
    return service;
}

// The fetcher answers at once, so the whole check ends within the call.
AgentUpdateCheckResult manualCheck()
{
    std::optional<AgentUpdateCheckResult> result;
    [](std::optional<AgentUpdateCheckResult> *out) -> QCoro::Task<> {
        *out = co_await updates().checkForUpdate(installedVersion, true);
    }(&result);
    require(result.has_value(), "a check on an answer at hand ends at once");
    return *result;
}

bool isWebDownload(const QUrl &url)
{
    return url.toString().toLower().startsWith(QLatin1String("https://")) && !url.host().isEmpty();
}

void checkOffer(const AgentUpdateInfo &info)
{
    require(isWebDownload(info.downloadUrl), "an update is offered only with an https download on a named host");
    require(!info.fileName.isEmpty() && info.fileName == info.fileName.trimmed(), "an update names its file");
    require(info.currentVersion == installedVersion, "the installed version is the one the check was given");
    require(AgentUpdateService::compareVersions(info.latestVersion, installedVersion) > 0,
            "an update is newer than the installed version");
    require(!info.size || *info.size >= 0, "a size is a byte count");
    const QString expected = QStringLiteral("Version ") + info.latestVersion
                             + QStringLiteral(" is available.\nInstalled version: ") + installedVersion
                             + QStringLiteral("\nDownload: ") + info.fileName;
    require(UpdatePromptState::updateMessage(info).startsWith(expected), "the dialog names the versions and the file");
}

void checkManifest(QByteArrayView bytes)
{
    servedBody = bytes.toByteArray();
    const AgentUpdateCheckResult result = manualCheck();
    const bool readable = bytes.size() <= HttpTextFetcher::defaultMaxBodyBytes && isStrictUtf8(bytes);
    switch (result.status()) {
    case AgentUpdateCheckStatus::skipped:
        require(false, "a manual check is never skipped");
        break;
    case AgentUpdateCheckStatus::failed:
        require(result.message().has_value(), "a failure says why");
        break;
    case AgentUpdateCheckStatus::upToDate:
    case AgentUpdateCheckStatus::unavailable:
        require(readable, "only a readable body is an answer");
        break;
    case AgentUpdateCheckStatus::updateAvailable:
        require(readable, "only a readable body is an answer");
        require(result.info().has_value(), "an update comes with its details");
        checkOffer(*result.info());
        break;
    }
    require(readable || result.status() == AgentUpdateCheckStatus::failed, "an unreadable body fails the check");
    require(result.info().has_value() == (result.status() == AgentUpdateCheckStatus::updateAvailable),
            "only an update comes with details");
}

void checkVersions(QByteArrayView bytes)
{
    const qsizetype cut = bytes.indexOf('\n');
    const QString a = QString::fromUtf8(cut < 0 ? bytes : bytes.first(cut));
    const QString b = QString::fromUtf8(cut < 0 ? QByteArrayView() : bytes.sliced(cut + 1));
    const auto compare = AgentUpdateService::compareVersions;
    const int ab = compare(a, b);
    require(ab >= -1 && ab <= 1, "a comparison is -1, 0 or 1");
    require(compare(b, a) == -ab, "comparing is antisymmetric");
    require(compare(a, a) == 0 && compare(b, b) == 0, "a version equals itself");
    const int bc = compare(b, installedVersion);
    if (ab <= 0 && bc <= 0)
        require(compare(a, installedVersion) <= 0, "comparing is transitive");
    if (ab >= 0 && bc >= 0)
        require(compare(a, installedVersion) >= 0, "comparing is transitive");
    require(!AgentUpdateService::versionParts(a).isEmpty(), "a version has at least one part");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    kestrova::fuzz::ensureCoreApplication();
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    checkManifest(bytes);
    checkVersions(bytes);
    return 0;
}
