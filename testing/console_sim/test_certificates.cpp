/*
 * Creates throwaway CAs and server certificates by running the openssl command line in a temporary
 * folder. The constructor makes two CAs, then three server certificates: one that matches both the
 * first CA and the address, and two that each break one of these. Everything is generated up
 * front, so the accessors only build paths; both sides take file names from stem(), which keeps
 * them in step. A failed step throws out of the constructor.
 */
#include "testing/console_sim/test_certificates.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "testing/test_support/subprocess.h"

namespace sim {
namespace {

const char* stem(ServedCertificate which) {
  switch (which) {
    case ServedCertificate::Trusted:
      return "trusted";
    case ServedCertificate::OtherCa:
      return "other-ca-server";
    case ServedCertificate::OtherAddress:
      return "other-address";
  }
  // Reached only by a value outside the enumerators.
  return "trusted";
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Output is buffered, so a failed write may show only at the flush; a file that could not be
  // opened is caught here as well.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

void openssl(const std::vector<std::string>& arguments) {
  const test_support::SubprocessResult result = test_support::runSubprocess("openssl", arguments);
  if (result.status != 0) {
    std::string line = "openssl";
    for (const auto& argument : arguments) line += " " + argument;
    throw std::runtime_error(line + " failed (" + std::to_string(result.status) + "): " + result.err);
  }
}

// A self-signed CA: its certificate at <name>.pem, its key at <name>.key.
void makeCa(const test_support::TempFolder& folder, const std::string& name, const std::string& commonName) {
  const std::string config = folder.file(name + ".cnf");
  writeFile(config,
            "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + commonName +
                "\n[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid:always\n");
  // -nodes leaves the key unencrypted, so openssl asks for no passphrase; `prompt = no` does the
  // same for the subject name. -extensions picks the [ca] section of the config.
  openssl({"req", "-x509", "-new", "-config", config, "-extensions", "ca", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", folder.file(name + ".key"), "-out",
           folder.file(name + ".pem"), "-days", "30"});
}

// A server certificate for `address` signed by the CA <ca>.pem / <ca>.key.
void makeServer(const test_support::TempFolder& folder, const std::string& name, const std::string& ca,
                const std::string& address, int serial) {
  const std::string config = folder.file(name + ".cnf");
  // The address must be an IP literal, since it goes into an IP entry of subjectAltName.
  writeFile(config, "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + address +
                        "\n[server]\nbasicConstraints = critical,CA:FALSE\n"
                        "keyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n"
                        "subjectAltName = IP:" +
                        address + "\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n");
  const std::string request = folder.file(name + ".csr");
  openssl({"req", "-new", "-config", config, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", folder.file(name + ".key"), "-out", request});
  // The request carries no extensions, so the [server] section is read from the config again at
  // signing.
  openssl({"x509", "-req", "-in", request, "-CA", folder.file(ca + ".pem"), "-CAkey",
           folder.file(ca + ".key"), "-set_serial", std::to_string(serial), "-days", "30", "-extfile", config,
           "-extensions", "server", "-out", folder.file(name + ".pem")});
}

}  // namespace

TestCertificates::TestCertificates(const std::string& address) : address_(address) {
  if (!folder_.ok()) throw std::runtime_error("TestCertificates: no temporary folder");
  if (address == "::1") {
    otherAddress_ = "::2";
  } else {
    otherAddress_ = address == "127.0.0.1" ? "127.0.0.2" : "127.0.0.1";
  }
  makeCa(folder_, "ca", "Tessavane Test CA");
  makeCa(folder_, "other-ca", "Another Test CA");
  // The CAs must exist by now, as signing reads their files. Serial numbers have to be unique per
  // issuer: the first CA uses 1 and 2, and the other CA can use 1 again.
  makeServer(folder_, stem(ServedCertificate::Trusted), "ca", address_, 1);
  makeServer(folder_, stem(ServedCertificate::OtherAddress), "ca", otherAddress_, 2);
  makeServer(folder_, stem(ServedCertificate::OtherCa), "other-ca", address_, 1);
}

std::string TestCertificates::certificateFile(ServedCertificate which) const {
  return folder_.file(std::string(stem(which)) + ".pem");
}

std::string TestCertificates::keyFile(ServedCertificate which) const {
  return folder_.file(std::string(stem(which)) + ".key");
}

}  // namespace sim
