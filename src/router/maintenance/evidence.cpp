#include "router/maintenance/evidence.h"

#include "router/store/sqlite_store.h"

namespace corvane::maintenance {

Result<store::EvidenceVerification> VerifyEvidenceLedger(const base::Context& ctx,
                                                         std::string_view data_path) {
  auto opened = store::OpenSQLite(ctx, data_path);
  if (!opened) return std::unexpected(opened.error());
  auto verification = (*opened)->VerifyEvidenceLedger(ctx);
  // Nothing was written through this connection, so a failing close loses nothing.
  (void)(*opened)->Close();
  return verification;
}

}  // namespace corvane::maintenance
