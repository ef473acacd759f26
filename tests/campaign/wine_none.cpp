// A build without the Wine suite (the sanitized ones) makes no runs under
// Wine.
#include "tests/campaign/wine_run.h"

namespace zen::campaign {

std::string wineMissing(const std::string&) {
  return "this build has no Wine suite (use build/linux)";
}
std::string wineUnable(const std::string&) { return std::string(); }
std::string wineBinDir(const std::string&) { return std::string(); }

struct WineJob::Workstation {};

WineJob::WineJob(const std::string&) : broken_("no Wine in this build") {}
WineJob::~WineJob() = default;
WineJob::WineJob(WineJob&&) noexcept = default;
RunReport WineJob::operator()(const Plan&) {
  RunReport result;
  result.check("Wine prefix made", false, broken_);
  return result;
}

}  // namespace zen::campaign
