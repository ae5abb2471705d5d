#pragma once

#include <string>
#include <vector>

namespace vx {

namespace testing_support {

// A certificate authority and one server certificate signed by it, made at test time and
// written as PEM files into `directory`.
struct TestCertificates {
    std::string caPath;
    std::string certPath;
    std::string keyPath;
};

// `hosts` become the server certificate's subject alternative names (IP addresses or DNS names).
TestCertificates makeTestCertificates(const std::string& directory,
                                      const std::vector<std::string>& hosts);

}  // namespace testing_support

}  // namespace vx
