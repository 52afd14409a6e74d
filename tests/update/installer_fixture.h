// The installer fixture shared by the update tests: a fixture key pair (key id 0102030405060708) and the
// installer bytes signed with it.
#pragma once

#include <string_view>

namespace update_fixture {

constexpr std::string_view kData = "QUILLMERE-INSTALLER-FIXTURE";
constexpr std::string_view kPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDgwNzA2MDUwNDAzMDIwMQpSV1FCQWdNRUJRWUhDTnZZRnM5VUsrQkZYVXJw"
    "VzhweU5qRWFuYStHOVE5ZUZSTzVRMzZiMnNpZgo=";
constexpr std::string_view kSig =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIHRhdXJpIHNlY3JldCBrZXkKUldRQkFnTUVCUVlIQ1BlSys3Yy8xS1Zpbm5WM3RpRWFp"
    "bms3dVJHakxud1pUMy9EcTJnWUtyWEdMdC8wNVFJdHhRTkNmNXBEM0o2L1pWOGdJdkNTbnhOaENYRVNHSkI4c2dVPQp0cnVzdGVkIGNvbW1lbnQ6"
    "IHRpbWVzdGFtcDoxNzY1NzAwMDAwCWZpbGU6c2V0dXAuZXhlClZScm43eTVNSTdwTlVTMUN5S1VWektTWENYMUcwS3dQWnBHNTgxU0V3eVVBUmh2"
    "WE9PMUM4cnREaHFXUXdCSXJSK0lxQ2xieTlWNUw2aE9IOEtockNnPT0K";
}  // namespace update_fixture
