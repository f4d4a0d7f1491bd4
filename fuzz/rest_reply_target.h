// What the service does with a reply body of the vendor's REST services, all
// of it: the envelope, the package records of a package list, the batch
// description of a script batch (embedded or as JSON text). Shared by the fuzz
// target and the test that runs its corpus, so that both exercise the same.
#pragma once

#include <string>
#include <string_view>

#include "fileserver/package_download.h"
#include "migrate/update_check.h"
#include "util/rest.h"
#include "util/value_text.h"

namespace tenvo::fuzz {

inline void ReadRestReply(std::string_view body) {
  util::RestEnvelope envelope = util::ParseRestEnvelope(body);
  if (envelope.err) return;
  (void)fileserver::ParsePackageRecords(envelope.data);
  const std::string batch = util::String(envelope.data);
  if (!batch.empty()) (void)migrate::ParseDownloadSQL(batch);
}

}  // namespace tenvo::fuzz
