// Interface counters from the IP helper's GetIfTable2: one row per interface with its alias
// (the name the user sees, e.g. "以太网" or a TUN adapter's own name), type, status and octet
// counters.
#include "platform/net_counters.hpp"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "platform/windows/wide.hpp"

namespace vlm::platform {
namespace {

class IpHelperCounters final : public NetCounterSource {
 public:
  Result<std::vector<InterfaceCounters>> read() override {
    MIB_IF_TABLE2* table = nullptr;
    DWORD rc = GetIfTable2(&table);
    if (rc != NO_ERROR || !table) return fail(win::errorText("GetIfTable2", rc));
    std::vector<InterfaceCounters> out;
    out.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IF_ROW2& row = table->Table[i];
      InterfaceCounters c;
      c.name = win::narrow(row.Alias[0] ? row.Alias : row.Description);
      c.loopback = row.Type == IF_TYPE_SOFTWARE_LOOPBACK;
      // Windows' "up" is the operational status; there is no separate switch to read.
      c.up = row.OperStatus == IfOperStatusUp;
      c.operational = c.up;
      c.received = row.InOctets;
      c.sent = row.OutOctets;
      out.push_back(std::move(c));
    }
    FreeMibTable(table);
    return out;
  }
};

}  // namespace

NetCounterSource& systemNetCounters() {
  static IpHelperCounters source;
  return source;
}

}  // namespace vlm::platform
