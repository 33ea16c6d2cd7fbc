#include "tools/provision/provision_run.h"

#include <getopt.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/provision/attestation.h"
#include "tools/provision/avb.h"
#include "tools/provision/console.h"
#include "tools/provision/device_id.h"
#include "tools/provision/keymaster.h"
#include "tools/provision/orbeck.h"

namespace orbeck_provision {

namespace {

// Several job flags may be set at once; nothing rejects the combination. Run, RunJob and
// BannerTitle settle it by the order in which they test the flags.
struct Settings {
  bool rma = false;
  bool commit = false;
  bool attest = false;
  bool attest_fix = false;
  bool state = false;
  bool fix_psk_sync = false;
  std::string device_type;
  std::string cert_path;
};

// The values stay below ':' and '?', which getopt_long returns for errors, so those two reach the
// default case and no option is mistaken for them.
enum Option {
  kHelp = 1,
  kRma,
  kCommit,
  kType,
  kAttest,
  kAttestFix,
  kCertPath,
  kState,
  kFixPskSync,
};

// With " or " and "'" the text begins 'zendrel' or 'horvask'; the usage text passes " | " and no
// quote.
std::string JoinTypes(const std::string& separator, const std::string& quote) {
  std::string joined;
  for (const std::string& type : DeviceTypesInListingOrder()) {
    if (!joined.empty()) joined += separator;
    joined += quote + type + quote;
  }
  return joined;
}

// The first three tests follow RunJob's order, so the title names the job that ran. The exception
// is --fix-psk-sync with --state: the sync runs, but the title is the dump's.
const char* BannerTitle(const Settings& s) {
  if (s.state) return " == Dump AVB state ";
  if (s.attest) return " == Attestation Check ";
  if (s.attest_fix) return " == Attestation Fix ";
  if (s.fix_psk_sync) return " == Sync Preshared Secret ";
  return " == Provisioning ";
}

// Restores the firmware check's settings after the run.
class ScopedFirmwareCheckSettings {
 public:
  // old_ copies the settings in the initializer list, before the body overwrites them through the
  // same reference.
  explicit ScopedFirmwareCheckSettings(const RunOptions& options)
      : old_(CurrentFirmwareCheckSettings()) {
    CurrentFirmwareCheckSettings().image_path = options.firmware_image_path;
    CurrentFirmwareCheckSettings().init_wait = options.init_wait;
  }
  ~ScopedFirmwareCheckSettings() { CurrentFirmwareCheckSettings() = old_; }

 private:
  const FirmwareCheckSettings old_;
};

// Nothing to run on, or the exit status of a usage error.
std::optional<int> ParseOptions(int argc, char* argv[], Settings* s) {
  static const struct option kLongOptions[] = {
      {"help", no_argument, nullptr, kHelp},
      {"rma", no_argument, nullptr, kRma},
      {"commit", no_argument, nullptr, kCommit},
      {"type", required_argument, nullptr, kType},
      {"attest", no_argument, nullptr, kAttest},
      {"attest-fix", no_argument, nullptr, kAttestFix},
      {"cert-path", required_argument, nullptr, kCertPath},
      {"state", no_argument, nullptr, kState},
      {"fix-psk-sync", no_argument, nullptr, kFixPskSync},
      {nullptr, 0, nullptr, 0},
  };
  // 0 makes getopt start over, so that the run can be repeated within one process.
  optind = 0;
  opterr = 0;
  int c;
  // No short options exist, so "-t" is an error. The leading colon makes a missing argument return
  // ':' instead of '?'; both end in the usage text.
  while ((c = getopt_long(argc, argv, ":", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case kRma: s->rma = true; break;
      case kCommit: s->commit = true; break;
      case kAttest: s->attest = true; break;
      case kAttestFix: s->attest_fix = true; break;
      case kState: s->state = true; break;
      case kFixPskSync: s->fix_psk_sync = true; break;
      case kCertPath: s->cert_path = optarg; break;
      case kType:
        // The type is checked while parsing, so a bad one ends the run before any connection is
        // made, whatever options follow it.
        if (kExpectedDeviceIds.find(optarg) == kExpectedDeviceIds.end()) {
          Err() << "Invalid device type " << optarg << ", expected one of "
                << JoinTypes(" or ", "'") << std::endl;
          Usage();
          return 1;
        }
        s->device_type = optarg;
        break;
      case kHelp:
      default:  // an unknown option or one without its argument
        Usage();
        return 1;
    }
  }
  return std::nullopt;
}

// The order of the tests is the precedence: state, attest, attest-fix, then provisioning. The dump
// alone skips the firmware check, so the state can be read from a chip whose firmware does not
// match the image.
bool RunJob(const Settings& s, const DeviceId& id) {
  std::unique_ptr<kelm::SorvelClientInterface> client;
  if (s.state) return ConnectToOrbeck(&client) && DumpAvbState(*client);
  if (!ConnectToOrbeck(&client) || !EnsureOrbeckIsUpdated(*client)) return false;
  if (s.attest) return ValidateKeymasterAttestation(nullptr, nullptr);
  if (s.attest_fix) {
    return MaybeProvisionKeymasterCertificates(*client, nullptr, nullptr, s.cert_path);
  }

  Out() << "Provisioning AVB..." << std::endl;
  if (!ProvisionAvbLocks(*client, id)) return false;
  Out() << "Provisioning keymaster..." << std::endl;
  // Both variables go by pointer to ProvisionKeymaster and then to the validation, which therefore
  // works on what provisioning left in them.
  sorvel::app::keymaster::ChipFusing fusing = sorvel::app::keymaster::FUSING_TEST;
  bool nodelocked = false;
  if (!ProvisionKeymaster(*client, id, &fusing, &nodelocked, s.rma)) return false;
  // This runs without --commit too, and a failure returns before the switch to production mode.
  if (!ValidateProvisioningBeforeCommit(*client, &fusing, &nodelocked)) {
    Err() << "Provisioned data did not validate" << std::endl;
    return false;
  }
  if (!s.commit) return true;
  Out() << "Preparing to enable production mode..." << std::endl;
  if (!CommitAllProvisioningOfOrbeck(*client, id)) {
    Err() << "Failed to commit orbeck into production mode" << std::endl;
    return false;
  }
  return true;
}

// Whether all that went to `stream` reached it (the process's standard output down to its
// descriptor).
bool AllWritten(std::ostream& stream) {
  stream.flush();
  bool written = !stream.fail();
  if (&stream == &std::cout) written = std::fflush(stdout) == 0 && !std::ferror(stdout) && written;
  return written;
}

}  // namespace

void Usage() {
  Err() << std::endl
        << "Usage:" << std::endl
        << std::endl
        << "  --help        -- display this information" << std::endl
        << "  --rma         -- provision devices ids only (skip pre-shared secret provisioning)"
        << std::endl
        << "  --commit      -- go to production mode" << std::endl
        << "  --attest      -- Only validate attestation chain" << std::endl
        << "  --attest-fix  -- Validate or provision keymaster certificate" << std::endl
        << "  --cert-path   -- Specify the path to a single certificate file (use together with "
           "--attest-fix)"
        << std::endl
        << "  --state       -- Dump AVB/Keymaster state from orbeck" << std::endl
        << "  --fix-psk-sync  -- Sync the orbeck/tz preshared key (only use for EVT)" << std::endl
        << std::endl
        << "Provision the following device type:" << std::endl
        << "  --type <" << JoinTypes(" | ", "") << ">" << std::endl
        << std::endl;
}

int Run(int argc, char* argv[], const RunOptions& options, std::ostream& out, std::ostream& err) {
  ScopedConsole console(out, err);
  ScopedConstants constants(options.constants);
  ScopedFirmwareCheckSettings firmware(options);

  Settings s;
  if (std::optional<int> exit_status = ParseOptions(argc, argv, &s)) return *exit_status;

  bool succeeded = false;
  bool job_done = false;
  // A failed PSK query is a failure of the job, never a "NO".
  bool psk_query_failed = false;
  if (s.fix_psk_sync || s.state) {
    std::unique_ptr<kelm::SorvelClientInterface> client;
    if (!ConnectToOrbeck(&client)) {
      Err() << "Couldn't connect to orbeck." << std::endl;
      return 1;
    }
    if (s.state) {
      std::optional<bool> psk_set = QueryOrbeckPSK(*client);
      if (psk_set.has_value()) {
        Out() << " == Orbeck PSK set: " << (*psk_set ? "YES" : "NO") << "==" << std::endl;
      } else {
        psk_query_failed = true;
      }
    }
    if (s.fix_psk_sync) {
      succeeded = SyncPresharedSecret(*client) && !psk_query_failed;
      job_done = true;
    }
  }

  if (!job_done) {
    if (s.device_type.empty()) {
      Err() << "--type must be specified" << std::endl;
      Usage();
      return 1;
    }
    if (s.attest_fix && s.cert_path.empty()) {
      Err() << "--cert-path must be specified along with --attest-fix" << std::endl;
      Usage();
      return 1;
    }
    DeviceId id;
    if (!GetDeviceId(s.device_type, &id)) {
      Err() << "Failed gathering device IDs" << std::endl;
    } else {
      Dump(id);
      succeeded = RunJob(s, id) && !psk_query_failed;
    }
  }

  Out() << std::endl << BannerTitle(s) << (succeeded ? "SUCCEEDED" : "FAILED") << " ==" << std::endl
        << std::endl;
  // A report that did not reach the station is no success, whatever the chip did.
  if (!AllWritten(out)) {
    Err() << "Failed to write the report to standard output" << std::endl;
    return 1;
  }
  return succeeded ? 0 : 1;
}

}  // namespace orbeck_provision
