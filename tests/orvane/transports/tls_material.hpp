/*
 * Runs the openssl command line to make the keys and certificates, and keeps them as files in one
 * temporary folder and, where tests pass them as text, as PEM strings. The constructor builds the
 * whole set at the first material() call; later calls in the same process share it, and the folder
 * goes when the static object is destroyed at exit. A command that fails is recorded as a test
 * failure, but construction goes on.
 */
#pragma once
// The keys and certificates of the TLS tests, made by openssl once per
// test program in a folder of its own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace tlstest {

namespace fs = std::filesystem;

// A self-signed certificate for "localhost" and its key, made once; and a
// CA ("Test Root CA") with a certificate it signed for node.example,
// 127.0.0.1 and ::1.
struct Material {
  fs::path dir;
  std::string certPem, keyPem, ecKeyPem, caPem;
  Material() {
    dir = fs::temp_directory_path() / ("svp-h-net-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string(), ec = (dir / "ec.pem").string();
    auto r1 = svptest::runCommand(
        {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key}, "", 60);
    auto r2 = svptest::runCommand({"openssl", "req", "-x509", "-key", key, "-out", cert, "-days", "2", "-subj",
                                   "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
                                  "", 60);
    auto r3 = svptest::runCommand(
        {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec}, "", 60);
    EXPECT_EQ(r1.exitCode + r2.exitCode + r3.exitCode, 0) << r1.err << r2.err << r3.err;
    const std::vector<std::string> ecKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
    // Puts the options for a new, unencrypted P-256 key between a command's opening words and its
    // own options: head, then ecKey, then tail.
    auto withKey = [&](std::vector<std::string> head, std::vector<std::string> tail) {
      head.insert(head.end(), ecKey.begin(), ecKey.end());
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    // Read by the signing command below, since openssl x509 -req takes its extensions from
    // -extfile. In IP:::1 the first colon ends the type and ::1 is the address.
    std::ofstream(dir / "node.ext") << "subjectAltName=DNS:node.example,IP:127.0.0.1,IP:::1\n";
    // The order matters: the last command signs node.csr with ca.pem and ca.key, which the first
    // two leave in the folder.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             withKey({"openssl", "req", "-x509"}, {"-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2",
                                                   "-subj", "/CN=Test Root CA/O=Sorvel Tests"}),
             withKey({"openssl", "req"}, {"-keyout", path("node.key"), "-out", path("node.csr"), "-subj",
                                          "/CN=node.example/O=Sorvel Tests"}),
             {"openssl", "x509", "-req", "-in", path("node.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
              "-CAcreateserial", "-out", path("node.pem"), "-days", "2", "-extfile", path("node.ext")}}) {
      auto r = svptest::runCommand(argv, "", 60);
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    caPem = svptest::readTextFile(path("ca.pem"));
    certPem = svptest::readTextFile(cert);
    keyPem = svptest::readTextFile(key);
    ecKeyPem = svptest::readTextFile(ec);
  }
  ~Material() { fs::remove_all(dir); }
  std::string path(const char* name) const { return (dir / name).string(); }
};

inline Material& material() {
  static Material m;
  return m;
}

}  // namespace tlstest
