// Records of the store operations that are not built yet: each gains its fields together
// with the operations that store it. Until then they are empty placeholders, so that the
// operation set can be declared once.
#pragma once

namespace corvane::store {

struct ProtectionBlockRecord {};
struct UserRecord {};
struct UserMFARecord {};
struct AuthSessionRecord {};
struct APITokenRecord {};
struct NotificationState {};
struct DeviceObservation {};
struct NetworkIntegrityRecord {};
struct WorldSnapshot {};

}  // namespace corvane::store
