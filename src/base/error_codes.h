// Every failure code the program makes or compares, in one list.
//
// A failure's code is what callers test and what the page translates (its
// catalogue key is "errors." followed by the code), so a code is written
// here once and used through its constant everywhere else: a mistyped
// constant does not compile, where a mistyped literal compared as false.
//
// Each entry is X(constant, code, reach). reach is kPage when a failure with
// this code can arrive at the page as the code it translates (a user error,
// the service client's error, the tunnel's error), kInternal when the code
// stays below that line (it ends in the log, or inside a page code's
// reason). base_test checks that every kPage code has a text in the page's
// catalogues or is on its short list of codes the page words itself.
//
// Not listed: the selection probes' result codes (selection::codes). A probe
// never fails; its result code says what the probe saw ("verified",
// "rate_limited") and goes into the diagnostics sent to the service, never
// to the page. Some of those texts ("timeout", "transport_failed") match
// codes here: they name the same event in the other vocabulary.
#pragma once

#include <span>
#include <string_view>

// clang-format off
#define QORV_ERROR_CODES(X) \
  /* The page's catalogue: codes a command's failure carries to the page,
     which shows errors.<code> (or the text for "unknown" when it has none). */ \
  X(kBadRequest, "bad_request", kPage) \
  X(kUnknown, "unknown", kPage) \
  X(kDisclosureRequired, "disclosure_required", kPage) \
  X(kNoSubscription, "no_subscription", kPage) \
  X(kNoLocation, "no_location", kPage) \
  X(kIncompatibleConfig, "incompatible_config", kPage) \
  X(kAutoReselect, "auto_reselect", kPage) \
  X(kAutoNoSupportedProfiles, "auto_no_supported_profiles", kPage) \
  X(kKillSwitchFailed, "kill_switch_failed", kPage) \
  X(kAutostartFailed, "autostart_failed", kPage) \
  X(kInvalidRoutingDomain, "invalid_routing_domain", kPage) \
  X(kInvalidCustomDnsServer, "invalid_custom_dns_server", kPage) \
  X(kInvalidFragmentLength, "invalid_fragment_length", kPage) \
  X(kInvalidFragmentInterval, "invalid_fragment_interval", kPage) \
  X(kAppSplitEmpty, "app_split_empty", kPage) \
  X(kFileFailed, "file_failed", kPage) \
  X(kNotConnected, "not_connected", kPage) \
  X(kSpeedTestFailed, "speed_test_failed", kPage) \
  X(kSpeedTestInterrupted, "speed_test_interrupted", kPage) \
  X(kTelegramLinkInvalid, "telegram_link_invalid", kPage) \
  X(kTelegramFlowMissing, "telegram_flow_missing", kPage) \
  X(kTelegramCodeExpired, "telegram_code_expired", kPage) \
  X(kTvCodeExpired, "tv_code_expired", kPage) \
  /* The account service client (ErrorDomain::kApi): its codes reach the page
     as they are. */ \
  X(kNoNetwork, "no_network", kPage) \
  X(kServerUnreachable, "server_unreachable", kPage) \
  X(kServerFailure, "server_failure", kPage) \
  X(kSessionExpired, "session_expired", kPage) \
  X(kSubscriptionExpired, "subscription_expired", kPage) \
  X(kConfigRevoked, "config_revoked", kPage) \
  X(kDeviceLimitReached, "device_limit_reached", kPage) \
  X(kTooManyAttempts, "too_many_attempts", kPage) \
  X(kNotConfigured, "not_configured", kPage) \
  X(kInvalidCredentials, "invalid_credentials", kPage) \
  X(kInvalidCode, "invalid_code", kPage) \
  X(kInvalidEmail, "invalid_email", kPage) \
  X(kInvalidReferralCode, "invalid_referral_code", kPage) \
  X(kEmailTaken, "email_taken", kPage) \
  X(kAlreadyLinked, "already_linked", kPage) \
  X(kRenewalUnavailable, "renewal_unavailable", kPage) \
  X(kSubscriptionNotFound, "subscription_not_found", kPage) \
  X(kInvalidArgument, "invalid_argument", kPage) \
  /* Reasons: finer causes that travel beside a page code, shown untranslated. */ \
  X(kCurrentDeviceMissing, "current_device_missing", kInternal) \
  X(kNotImplemented, "not_implemented", kInternal) \
  X(kBadAuthorizationUrl, "bad_authorization_url", kInternal) \
  X(kBadPaymentUrl, "bad_payment_url", kInternal) \
  /* The tunnel (ErrorDomain::kTunnel): the first three reach the page; the
     rest are causes inside them, for the log. */ \
  X(kCoreStartFailed, "core_start_failed", kPage) \
  X(kCoreStopped, "core_stopped", kPage) \
  X(kNodeUnreachable, "node_unreachable", kPage) \
  X(kCoreNoAnswer, "core_no_answer", kInternal) \
  X(kCoreAnswer, "core_answer", kInternal) \
  X(kCoreKill, "core_kill", kInternal) \
  X(kExited, "exited", kInternal) \
  X(kConfigNotSingleLine, "config_not_single_line", kInternal) \
  X(kInputClosed, "input_closed", kInternal) \
  X(kSystemError, "system_error", kInternal) \
  X(kExitStatus, "exit_status", kInternal) \
  X(kExitSignal, "exit_signal", kInternal) \
  X(kProbeTargetNotHttps, "probe_target_not_https", kInternal) \
  X(kProbeProxyRejected, "probe_proxy_rejected", kInternal) \
  X(kSpeedTestHttp, "speed_test_http", kInternal) \
  X(kSpeedTestIncomplete, "speed_test_incomplete", kInternal) \
  /* The core process's start-up, as it reports to the tunnel. */ \
  X(kLoadConfig, "load_config", kInternal) \
  X(kBuildCore, "build_core", kInternal) \
  X(kStartCore, "start_core", kInternal) \
  /* HTTP transport of the account service client. */ \
  X(kResolveFailed, "resolve_failed", kInternal) \
  X(kTimedOut, "timed_out", kInternal) \
  X(kResponseTooLarge, "response_too_large", kInternal) \
  X(kTransportFailed, "transport_failed", kInternal) \
  X(kInvalidUrl, "invalid_url", kInternal) \
  X(kInvalidHeader, "invalid_header", kInternal) \
  X(kInvalidResponse, "invalid_response", kInternal) \
  X(kInvalidPem, "invalid_pem", kInternal) \
  X(kBadBaseUrl, "bad_base_url", kInternal) \
  /* HTTP through the local proxy (selection probes, speed test). */ \
  X(kDnsFailed, "dns_failed", kInternal) \
  X(kTimeout, "timeout", kInternal) \
  X(kTlsFailed, "tls_failed", kInternal) \
  X(kProxyAuthRejected, "proxy_auth_rejected", kInternal) \
  X(kConnectFailed, "connect_failed", kInternal) \
  X(kBodyIncomplete, "body_incomplete", kInternal) \
  /* Automatic selection's plan. */ \
  X(kInvalidPlan, "invalid_plan", kInternal) \
  /* Core config building; the user-facing ones above come from here too. */ \
  X(kCoreConfigTooLarge, "core_config_too_large", kInternal) \
  X(kInvalidCoreConfig, "invalid_core_config", kInternal) \
  X(kCoreConfigHasNoOutbounds, "core_config_has_no_outbounds", kInternal) \
  X(kCoreConfigHasNoProxyOutbound, "core_config_has_no_proxy_outbound", kInternal) \
  X(kUnsupportedExternalGeodataRule, "unsupported_external_geodata_rule", kInternal) \
  X(kInvalidArguments, "invalid_arguments", kInternal) \
  X(kInvalidHosts, "invalid_hosts", kInternal) \
  X(kInvalidProbe, "invalid_probe", kInternal) \
  X(kInvalidSettings, "invalid_settings", kInternal) \
  X(kNoRandom, "no_random", kInternal) \
  /* Geo data: the download's results (shown by the page's own geo data texts)
     and the core's view of the files. */ \
  X(kGeodataDownloadFailed, "geodata_download_failed", kInternal) \
  X(kGeodataInstallFailed, "geodata_install_failed", kInternal) \
  X(kGeodataChecksumMismatch, "geodata_checksum_mismatch", kInternal) \
  X(kGeodataMissing, "geodata_missing", kInternal) \
  X(kGeodataCorrupt, "geodata_corrupt", kInternal) \
  /* Store and sealing. */ \
  X(kSealFailed, "seal_failed", kInternal) \
  X(kUnsealFailed, "unseal_failed", kInternal) \
  X(kSealKeyInvalid, "seal_key_invalid", kInternal) \
  X(kInvalidSealedName, "invalid_sealed_name", kInternal) \
  /* Desktop shell. */ \
  X(kInstanceLockFailed, "instance_lock_failed", kInternal) \
  X(kInstanceUnreachable, "instance_unreachable", kInternal) \
  X(kTrayIconsFailed, "tray_icons_failed", kInternal) \
  X(kNotifyFailed, "notify_failed", kInternal) \
  X(kOpenUrlFailed, "open_url_failed", kInternal) \
  X(kOpenUrlRefused, "open_url_refused", kInternal) \
  X(kNotAWebAddress, "not_a_web_address", kInternal) \
  X(kWindowFailed, "window_failed", kInternal) \
  X(kWindowNotReady, "window_not_ready", kInternal) \
  X(kSaveFailed, "save_failed", kInternal) \
  /* Developer tools. */ \
  X(kNotSupported, "not_supported", kInternal) \
  X(kIoFailed, "io_failed", kInternal) \
  /* The proxy core's engine, inbounds, outbounds, transports and DNS. */ \
  X(kInvalidConfig, "invalid_config", kInternal) \
  X(kListenFailed, "listen_failed", kInternal) \
  X(kTunFailed, "tun_failed", kInternal) \
  X(kNetlinkFailed, "netlink_failed", kInternal) \
  X(kNoOutbound, "no_outbound", kInternal) \
  X(kBlocked, "blocked", kInternal) \
  X(kUnsupported, "unsupported", kInternal) \
  X(kUnsupportedProtocol, "unsupported_protocol", kInternal) \
  X(kUnsupportedCipher, "unsupported_cipher", kInternal) \
  X(kUdpUnsupported, "udp_unsupported", kInternal) \
  X(kBadDestination, "bad_destination", kInternal) \
  X(kDialFailed, "dial_failed", kInternal) \
  X(kProxyFailed, "proxy_failed", kInternal) \
  X(kHandshakeTimeout, "handshake_timeout", kInternal) \
  X(kWsFailed, "ws_failed", kInternal) \
  X(kDnsBadName, "dns_bad_name", kInternal) \
  X(kDnsMalformed, "dns_malformed", kInternal) \
  X(kLogOpenFailed, "log_open_failed", kInternal) \
  /* Files, JSON, encodings, randomness and cancellation. */ \
  X(kIoError, "io_error", kInternal) \
  X(kNotFound, "not_found", kInternal) \
  X(kTooLarge, "too_large", kInternal) \
  X(kUnsafeFolder, "unsafe_folder", kInternal) \
  X(kNotRegularFile, "not_regular_file", kInternal) \
  X(kInvalidJson, "invalid_json", kInternal) \
  X(kBadJsonType, "bad_json_type", kInternal) \
  X(kInvalidBase64, "invalid_base64", kInternal) \
  X(kInvalidTime, "invalid_time", kInternal) \
  X(kRandomFailed, "random_failed", kInternal) \
  X(kCancelled, "cancelled", kInternal) \
  X(kDeadlineExceeded, "deadline_exceeded", kInternal)
// clang-format on

namespace qorv::codes {

#define QORV_ERROR_CODE_CONSTANT(name, code, reach) inline constexpr std::string_view name = code;
QORV_ERROR_CODES(QORV_ERROR_CODE_CONSTANT)
#undef QORV_ERROR_CODE_CONSTANT

enum class Reach : unsigned char { kPage, kInternal };

// Every code above, in the list's order.
std::span<const std::string_view> AllCodes();
// The codes whose reach is kPage.
std::span<const std::string_view> PageCodes();
bool IsKnownCode(std::string_view code);

}  // namespace qorv::codes
