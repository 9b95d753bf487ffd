// Certificates for a simulated HTTPS service, made by the `openssl` command in a folder of their
// own (removed with the object). All keys are P-256, so making a set takes a few milliseconds.
//
//   sim::TestCertificates certificates(address.text());   // throws std::runtime_error on failure
//   curl_easy_setopt(curl, CURLOPT_CAINFO, certificates.caFile().c_str());
//
// What a set holds, for a service at `address` (an IPv4 or IPv6 address text):
//   trusted        a server certificate for `address` signed by the test CA (caFile())
//   otherCa        a server certificate for `address` signed by another CA, one the client does
//                  not trust (its own certificate is otherCaFile(), for a test that wants it)
//   otherAddress   a server certificate signed by the test CA for a different address
//                  (otherAddressText()), so only the host-name check can reject it
#pragma once

#include <string>

#include "testing/test_support/temp_folder.h"

namespace sim {

enum class ServedCertificate { Trusted, OtherCa, OtherAddress };

class TestCertificates {
 public:
  explicit TestCertificates(const std::string& address);
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& address() const { return address_; }
  const std::string& otherAddressText() const { return otherAddress_; }

  // PEM files.
  std::string caFile() const { return folder_.file("ca.pem"); }
  std::string otherCaFile() const { return folder_.file("other-ca.pem"); }
  std::string certificateFile(ServedCertificate which) const;  // the server's certificate
  std::string keyFile(ServedCertificate which) const;          // and its private key

 private:
  test_support::TempFolder folder_;
  std::string address_;
  std::string otherAddress_;
};

}  // namespace sim
