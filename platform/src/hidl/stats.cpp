/*
 * Connects the IStats interface to the in-process service transport and prints its vendor atoms as
 * text. Lookup goes through GetServiceAs, which is given the interface and its proxy type, and
 * registration goes through RegisterService under the interface's own descriptor. The two toString
 * functions build on each other: the atom version formats its list with the value version.
 */
#include <android/frameworks/stats/1.0/IStats.h>

#include <hidl/HostTransport.h>

#include <sstream>

namespace android {
namespace frameworks {
namespace stats {
namespace V1_0 {

using ::android::hardware::Return;

namespace {

class StatsProxy : public ::android::hardware::details::HidlProxy<IStats> {
 public:
  using HidlProxy::HidlProxy;

  Return<void> reportVendorAtom(const VendorAtom& vendorAtom) override {
    return Call<void>([&](IStats* service) { return service->reportVendorAtom(vendorAtom); });
  }
};

}  // namespace

sp<IStats> IStats::tryGetService(const std::string& serviceName, bool getStub) {
  // Differs from getService only in the flag, false here and true there.
  return ::android::hardware::details::GetServiceAs<IStats, StatsProxy>(serviceName, false, getStub);
}

sp<IStats> IStats::getService(const std::string& serviceName, bool getStub) {
  return ::android::hardware::details::GetServiceAs<IStats, StatsProxy>(serviceName, true, getStub);
}

status_t IStats::registerAsService(const std::string& serviceName) {
  return ::android::hardware::details::RegisterService(descriptor, serviceName, this);
}

std::string toString(const VendorAtom::Value& value) {
  using D = VendorAtom::Value::hidl_discriminator;
  std::ostringstream out;
  // The discriminator tells which member is held, so only the matching accessor is called.
  switch (value.getDiscriminator()) {
    case D::intValue: out << ".intValue = " << value.intValue(); break;
    case D::longValue: out << ".longValue = " << value.longValue(); break;
    case D::floatValue: out << ".floatValue = " << value.floatValue(); break;
    case D::stringValue: out << ".stringValue = \"" << value.stringValue() << "\""; break;
  }
  return out.str();
}

std::string toString(const VendorAtom& atom) {
  std::ostringstream out;
  out << "{.reverseDomainName = \"" << atom.reverseDomainName << "\", .atomId = " << atom.atomId
      << ", .values = [";
  for (size_t i = 0; i < atom.values.size(); ++i) {
    // The separator goes before each element but the first, so int values 5 and 6 print as
    // "{.intValue = 5}, {.intValue = 6}" and an empty list prints as "[]".
    out << (i == 0 ? "" : ", ") << "{" << toString(atom.values[i]) << "}";
  }
  out << "]}";
  return out.str();
}

}  // namespace V1_0
}  // namespace stats
}  // namespace frameworks
}  // namespace android
