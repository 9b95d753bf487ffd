/*
 * Builds and parses STUN messages byte by byte and runs a UDP server that answers Binding
 * requests. stunMessage lays out a header and attributes, while stunAttributes and
 * stunDecodeAddress go the other way, from received bytes to attributes and from an attribute to
 * an address. In the server, onDatagram records what arrived and then asks the current answer
 * function for a reply. That function can be replaced while the server runs, so one mutex guards
 * it and the request list.
 */
#include "testing/console_sim/stun_responder.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace sim {

namespace {

void putBe16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void putBe32(std::vector<uint8_t>& out, uint32_t value) {
  putBe16(out, static_cast<uint16_t>(value >> 16));
  putBe16(out, static_cast<uint16_t>(value));
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The value of an address attribute; xorBytes (cookie and transaction id) is applied when set.
StunAttribute addressAttribute(uint16_t type, const std::string& address, uint16_t port,
                               const uint8_t* xorBytes) {
  // Sixteen bytes hold either family; an IPv4 address fills only the first four.
  uint8_t raw[16] = {};
  uint8_t family;
  size_t size;
  if (inet_pton(AF_INET, address.c_str(), raw) == 1) {
    family = 1;
    size = 4;
  } else if (inet_pton(AF_INET6, address.c_str(), raw) == 1) {
    family = 2;
    size = 16;
  } else {
    // Host names end here too, since inet_pton takes only numeric addresses.
    throw std::invalid_argument("not an address: " + address);
  }
  StunAttribute attribute{type, {0, family}};
  // The port is mixed with the top half of the cookie: port 1000 (0x03E8) becomes 0x03E8 ^ 0x2112
  // = 0x22FA.
  putBe16(attribute.value, xorBytes ? static_cast<uint16_t>(port ^ (xorBytes[0] << 8 | xorBytes[1])) : port);
  for (size_t i = 0; i < size; i++)
    attribute.value.push_back(static_cast<uint8_t>(raw[i] ^ (xorBytes ? xorBytes[i] : 0)));
  return attribute;
}

// The magic cookie followed by the transaction id: what XOR-MAPPED-ADDRESS mixes in.
std::array<uint8_t, 16> xorBytesOf(const StunTransactionId& transactionId) {
  std::array<uint8_t, 16> bytes{0x21, 0x12, 0xA4, 0x42};
  std::memcpy(bytes.data() + 4, transactionId.data(), transactionId.size());
  return bytes;
}

}  // namespace

std::vector<uint8_t> stunMessage(uint16_t type, const StunTransactionId& transactionId,
                                 const std::vector<StunAttribute>& attributes, uint32_t cookie) {
  std::vector<uint8_t> body;
  // The body is a multiple of 4 bytes long before each attribute, so padding the whole body pads
  // the attribute: a 5-byte value takes 4 + 5 = 9 bytes, filled up to 12.
  for (const StunAttribute& attribute : attributes) {
    putBe16(body, attribute.type);
    putBe16(body, attribute.declaredLength.value_or(static_cast<uint16_t>(attribute.value.size())));
    body.insert(body.end(), attribute.value.begin(), attribute.value.end());
    while (body.size() % 4 != 0) body.push_back(0);
  }
  std::vector<uint8_t> message;
  putBe16(message, type);
  // Counts the padded body without the 20 header bytes; a declaredLength does not change it.
  putBe16(message, static_cast<uint16_t>(body.size()));
  putBe32(message, cookie);
  message.insert(message.end(), transactionId.begin(), transactionId.end());
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

StunAttribute stunMappedAddress(const std::string& address, uint16_t port) {
  return addressAttribute(kStunAttrMappedAddress, address, port, nullptr);
}

StunAttribute stunXorMappedAddress(const std::string& address, uint16_t port,
                                   const StunTransactionId& transactionId) {
  const std::array<uint8_t, 16> xorBytes = xorBytesOf(transactionId);
  return addressAttribute(kStunAttrXorMappedAddress, address, port, xorBytes.data());
}

std::optional<std::vector<StunAttribute>> stunAttributes(std::span<const uint8_t> message) {
  if (message.size() < 20) return std::nullopt;
  std::vector<StunAttribute> attributes;
  size_t offset = 20;
  // Fewer than 4 bytes left over cannot hold an attribute header and are ignored.
  while (offset + 4 <= message.size()) {
    const uint16_t type = be16(&message[offset]);
    const uint16_t length = be16(&message[offset + 2]);
    if (offset + 4 + length > message.size()) return std::nullopt;
    attributes.push_back(
        {type, std::vector<uint8_t>(message.begin() + static_cast<ptrdiff_t>(offset + 4),
                                    message.begin() + static_cast<ptrdiff_t>(offset + 4 + length))});
    // Steps over the padding: length 5 advances by 4 + 8 = 12. If the last attribute lacks its
    // padding, offset passes the end and the loop stops with that attribute kept.
    offset += 4 + (length + 3u) / 4u * 4u;
  }
  return attributes;
}

std::optional<StunMappedAddress> stunDecodeAddress(const StunAttribute& attribute,
                                                   const StunTransactionId& transactionId) {
  const bool xored = attribute.type == kStunAttrXorMappedAddress;
  if (!xored && attribute.type != kStunAttrMappedAddress) return std::nullopt;
  const std::vector<uint8_t>& v = attribute.value;
  const std::array<uint8_t, 16> mask = xorBytesOf(transactionId);
  // A value too short to hold the family byte gets size 16 here and so fails the length check that
  // follows.
  const size_t size = v.size() >= 2 && v[1] == 1 ? 4 : 16;
  if (v.size() != 4 + size) return std::nullopt;
  uint8_t raw[16];
  for (size_t i = 0; i < size; i++) raw[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(size == 4 ? AF_INET : AF_INET6, raw, text, sizeof text)) return std::nullopt;
  const uint16_t port = be16(&v[2]);
  return StunMappedAddress{text, xored ? static_cast<uint16_t>(port ^ 0x2112) : port};
}

StunResponder::StunResponder(PollLoop& loop, const std::string& address, uint16_t port) {
  // Set before the socket exists, because the socket's callback reads answer_.
  answer_ = [](const StunRequest& request) -> std::optional<std::vector<uint8_t>> {
    return stunMessage(kStunBindingSuccess, request.transactionId,
                       {stunXorMappedAddress(request.peerAddress, request.peerPort, request.transactionId)});
  };
  socket_ = std::make_unique<UdpResponder>(
      loop, recorder_, faults_, address, port,
      [this](UdpResponder& socket, const Received& datagram) { onDatagram(socket, datagram); });
}

// The socket's callback captures this, so the socket goes before the members the callback uses.
StunResponder::~StunResponder() { socket_.reset(); }

void StunResponder::reportMapped(Report report) {
  // The report is copied into the function, and its address text is parsed when a request is
  // answered, not here.
  answerWith([report](const StunRequest& request) -> std::optional<std::vector<uint8_t>> {
    return stunMessage(kStunBindingSuccess, request.transactionId,
                       {report.xor_ ? stunXorMappedAddress(report.address, report.port, request.transactionId)
                                    : stunMappedAddress(report.address, report.port)});
  });
}

// Affects later requests; one already being answered keeps the copy that onDatagram took.
void StunResponder::answerWith(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = std::move(answer);
}

void StunResponder::silent() {
  answerWith([](const StunRequest&) { return std::nullopt; });
}

std::vector<StunRequest> StunResponder::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void StunResponder::onDatagram(UdpResponder& socket, const Received& datagram) {
  StunRequest request;
  request.bytes = datagram.bytes;
  request.peerAddress = datagram.peerAddress;
  request.peerPort = datagram.peerPort;
  // A shorter datagram is still recorded, with its bytes and sender but with zero header fields.
  if (datagram.bytes.size() >= 20) {
    const uint8_t* b = datagram.bytes.data();
    request.type = be16(b);
    request.length = be16(b + 2);
    request.cookie = static_cast<uint32_t>(be16(b + 4)) << 16 | be16(b + 6);
    std::memcpy(request.transactionId.data(), b + 8, request.transactionId.size());
  }
  Answer answer;
  {
    // Recording comes before the reply, so a client that has its answer finds its request in
    // requests(). The answer is copied out and called without the lock, so it may itself call
    // requests() or answerWith.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    answer = answer_;
  }
  if (datagram.bytes.size() < 20 || request.type != kStunBindingRequest) return;
  if (std::optional<std::vector<uint8_t>> bytes = answer(request)) socket.reply(datagram, *bytes);
}

}  // namespace sim
