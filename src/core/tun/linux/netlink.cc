/*
 * Opens a Linux TUN adapter and configures addresses, routes and policy rules by talking to the
 * kernel over a netlink socket. Each configuration method fills a Msg on the stack, with a family
 * header followed by attributes, and passes it to Request, which sends it and waits for the
 * kernel's acknowledgement. Open has to succeed before any of these methods is used, since they
 * share its socket and a running sequence number. OpenTun and ParsePrefix need no socket.
 */
#include "core/tun/linux/netlink.h"

#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qorv::core::tun::linux_nl {
namespace {

// A netlink message under construction: header, family header, attributes.
struct Msg {
  // Attr does not check for space, so the attributes of a message must fit in here. The largest
  // one built below is an IPv6 address: 16 + 8 bytes of headers, two attributes of 20 and one of
  // 8, 72 in all.
  alignas(NLMSG_ALIGNTO) char buf[512];
  nlmsghdr* h() { return reinterpret_cast<nlmsghdr*>(buf); }
  Msg(std::uint16_t type, std::uint16_t flags, std::size_t familyLen) {
    // Header fields that callers leave unset, and the padding between attributes, must reach the
    // kernel as zero.
    std::memset(buf, 0, sizeof buf);
    h()->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(familyLen));
    h()->nlmsg_type = type;
    // NLM_F_ACK makes the kernel answer on success too; without it Request would wait until its
    // receive timed out.
    h()->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST | NLM_F_ACK);
  }
  template <typename T>
  T* Family() {
    return reinterpret_cast<T*>(NLMSG_DATA(h()));
  }
  // Appends at the aligned end of the message and moves nlmsg_len past the new attribute, so
  // header fields and attributes can be filled in step by step. rta_len leaves out the padding,
  // while nlmsg_len includes it.
  void Attr(std::uint16_t type, const void* data, std::size_t len) {
    std::size_t at = NLMSG_ALIGN(h()->nlmsg_len);
    auto* a = reinterpret_cast<rtattr*>(buf + at);
    a->rta_type = type;
    a->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    h()->nlmsg_len = static_cast<std::uint32_t>(at + RTA_ALIGN(a->rta_len));
  }
  void U32(std::uint16_t type, std::uint32_t v) { Attr(type, &v, sizeof v); }
  // to_bytes gives network byte order, which is what the kernel expects in address attributes.
  void Address(std::uint16_t type, const asio::ip::address& a) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      Attr(type, b.data(), b.size());
    } else {
      auto b = a.to_v6().to_bytes();
      Attr(type, b.data(), b.size());
    }
  }
};

}  // namespace

// On success the caller owns the returned descriptor, which is non-blocking. A non-null offload
// asks for packets with an offload header, and is set to whether the adapter really has one.
Result<int> OpenTun(const std::string& name, bool* offload) {
  // IFNAMSIZ counts the closing NUL, so 15 characters is the longest name. The zeroed ifreq below
  // supplies that NUL.
  if (name.empty() || name.size() >= IFNAMSIZ)
    return Fail(codes::kTunFailed, "adapter name \"" + name + "\" is not usable");
  // With offload wanted, the first pass asks for the header and the second does without. With a
  // null offload both values are false, and the first pass returns either way.
  for (bool vnet : {offload != nullptr, false}) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(codes::kTunFailed, std::string("open /dev/net/tun: ") + std::strerror(errno));
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      if (vnet && e == EINVAL) continue;  // a kernel without the header: plain packets
      return Fail(codes::kTunFailed, "create adapter \"" + name + "\": " + std::strerror(e));
    }
    if (vnet) {
      // The kernel must use the same header size as OffloadHeader, or packet data would begin at
      // the wrong offset.
      int size = static_cast<int>(sizeof(OffloadHeader));
      // Without TSO the header still comes (all zero): packets stay as they are.
      if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0 ||
          ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0)
        (void)::ioctl(fd, TUNSETOFFLOAD, 0);
    }
    // The caller needs this to know whether each packet it reads or writes starts with an
    // OffloadHeader.
    if (offload) *offload = vnet;
    return fd;
  }
  return Fail(codes::kTunFailed, "create adapter \"" + name + "\"");
}

// Without a slash the prefix covers the single address: length 32 for IPv4 and 128 for IPv6. Host
// bits are kept as written, which AddAddress needs, since it sets the address itself and not its
// network.
Result<Prefix> ParsePrefix(const std::string& text) {
  auto slash = text.find('/');
  std::error_code ec;
  Prefix p;
  p.addr = asio::ip::make_address(text.substr(0, slash), ec);
  if (ec) return Fail(codes::kInvalidConfig, "\"" + text + "\" is not an address prefix");
  int max = p.addr.is_v4() ? 32 : 128;
  p.length = max;
  if (slash != std::string::npos) {
    std::string len = text.substr(slash + 1);
    // Allowing only digits, and three at most, rules out signs and spaces and means std::stoi
    // cannot throw; "999" gets through here and fails against max.
    if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos)
      return Fail(codes::kInvalidConfig, "\"" + text + "\" is not an address prefix");
    p.length = std::stoi(len);
    if (p.length > max) return Fail(codes::kInvalidConfig, "\"" + text + "\" is not an address prefix");
  }
  return p;
}

Netlink::~Netlink() {
  if (fd_ >= 0) ::close(fd_);
}

// If bind fails, fd_ stays set and the destructor closes it.
Result<void> Netlink::Open() {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return Fail(codes::kNetlinkFailed, std::string("netlink socket: ") + std::strerror(errno));
  // A reply that never comes must not hang the core's start or stop.
  timeval tv{2, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // nl_pid is left at 0, so the kernel picks the socket's address.
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return Fail(codes::kNetlinkFailed, std::string("netlink bind: ") + std::strerror(errno));
  return {};
}

// msg must start with a filled nlmsghdr; its sequence number is set here. The call blocks until
// the matching answer arrives, and the receive timeout applies to each recv on its own.
Result<void> Netlink::Request(void* msg, std::size_t len, const std::string& what) {
  auto* h = static_cast<nlmsghdr*>(msg);
  h->nlmsg_seq = seq_++;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  if (::sendto(fd_, msg, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return Fail(codes::kNetlinkFailed, what + ": " + std::strerror(errno));
  alignas(NLMSG_ALIGNTO) char reply[4096];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(fd_, reply, sizeof reply, 0);
    if (n < 0) return Fail(codes::kNetlinkFailed, what + ": " + std::strerror(errno));
    for (auto* r = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(r, static_cast<unsigned>(n)); r = NLMSG_NEXT(r, n)) {
      // The sequence number tells this answer from a late reply to an earlier request that had
      // timed out. An acknowledgement is an NLMSG_ERROR message too, with error 0.
      if (r->nlmsg_seq != h->nlmsg_seq || r->nlmsg_type != NLMSG_ERROR) continue;
      auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(r));
      if (err->error == 0) return {};
      // The kernel reports a negative errno, hence the sign change.
      return Fail(codes::kNetlinkFailed, what + ": " + std::strerror(-err->error));
    }
  }
  return Fail(codes::kNetlinkFailed, what + ": no answer from the kernel");
}

Result<void> Netlink::SetMtuUp(int ifindex, std::uint32_t mtu) {
  Msg m(RTM_NEWLINK, 0, sizeof(ifinfomsg));
  auto* ifi = m.Family<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  ifi->ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter, so the link's other flags stay as they are.
  ifi->ifi_change = IFF_UP;
  m.U32(IFLA_MTU, mtu);
  return Request(m.buf, m.h()->nlmsg_len, "set mtu " + std::to_string(mtu) + " and link up");
}

Result<void> Netlink::AddAddress(int ifindex, const Prefix& p) {
  // With NLM_F_REPLACE, adding an address that is already there succeeds instead of failing as a
  // duplicate.
  Msg m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, sizeof(ifaddrmsg));
  auto* ifa = m.Family<ifaddrmsg>();
  ifa->ifa_family = p.addr.is_v4() ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = static_cast<std::uint8_t>(p.length);
  ifa->ifa_index = static_cast<std::uint32_t>(ifindex);
  // Both attributes carry the same address, which means there is no separate peer address.
  m.Address(IFA_LOCAL, p.addr);
  m.Address(IFA_ADDRESS, p.addr);
  // Skips duplicate address detection, during which an IPv6 address is tentative and cannot be
  // used normally.
  if (p.addr.is_v6()) m.U32(IFA_FLAGS, IFA_F_NODAD);
  return Request(m.buf, m.h()->nlmsg_len, "add address " + p.addr.to_string() + "/" + std::to_string(p.length));
}

// Adding and removing share one message layout, so a removal should pass the same interface,
// prefix and table as the add it undoes.
Result<void> Netlink::Route(bool add, int ifindex, const Prefix& p, std::uint32_t table) {
  Msg m(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? NLM_F_CREATE | NLM_F_REPLACE : 0, sizeof(rtmsg));
  auto* rt = m.Family<rtmsg>();
  rt->rtm_family = p.addr.is_v4() ? AF_INET : AF_INET6;
  rt->rtm_dst_len = static_cast<std::uint8_t>(p.length);
  // The header's table field has only 8 bits, so the number goes in RTA_TABLE, which has 32. A
  // table such as 1000 would not fit here.
  rt->rtm_table = RT_TABLE_UNSPEC;
  rt->rtm_protocol = RTPROT_STATIC;
  // Link scope with no gateway attribute: packets are handed directly to the interface.
  rt->rtm_scope = RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  m.Address(RTA_DST, p.addr);
  m.U32(RTA_OIF, static_cast<std::uint32_t>(ifindex));
  m.U32(RTA_TABLE, table);
  return Request(m.buf, m.h()->nlmsg_len,
                 std::string(add ? "add" : "remove") + " route " + p.addr.to_string() + "/" + std::to_string(p.length));
}

// mark counts only when invert is true, and the rule then applies to packets that do not carry it.
// A negative suppress leaves that attribute out.
Result<void> Netlink::Rule(bool add, bool v6, std::uint32_t priority, std::uint32_t table, std::uint32_t mark,
                           bool invert, int suppress) {
  // NLM_F_EXCL makes adding a rule that already exists an error, unlike routes and addresses,
  // which are replaced.
  Msg m(add ? RTM_NEWRULE : RTM_DELRULE, add ? NLM_F_CREATE | NLM_F_EXCL : 0, sizeof(fib_rule_hdr));
  auto* r = m.Family<fib_rule_hdr>();
  r->family = v6 ? AF_INET6 : AF_INET;
  r->action = FR_ACT_TO_TBL;
  r->table = RT_TABLE_UNSPEC;
  if (invert) r->flags |= FIB_RULE_INVERT;
  m.U32(FRA_PRIORITY, priority);
  m.U32(FRA_TABLE, table);
  if (invert) {
    m.U32(FRA_FWMARK, mark);
    // A full mask compares all 32 bits of the mark, so a packet sharing just some of them counts
    // as unmarked.
    m.U32(FRA_FWMASK, 0xffffffffu);
  }
  // The lookup ignores routes whose prefix length is not above this value: 0 passes over a default
  // route but still honours more specific ones.
  if (suppress >= 0) m.U32(FRA_SUPPRESS_PREFIXLEN, static_cast<std::uint32_t>(suppress));
  return Request(m.buf, m.h()->nlmsg_len,
                 std::string(add ? "add" : "remove") + " rule " + std::to_string(priority) + (v6 ? " (IPv6)" : ""));
}

}  // namespace qorv::core::tun::linux_nl
