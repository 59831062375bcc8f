// A gzip file (RFC 1952) of any bytes, their deflate stream made of stored blocks only:
// what a server's compressed copy of a file looks like to a client that decodes it,
// with no compression library in the tests. Test-only.
#pragma once

#include <string>
#include <string_view>

namespace tq::test {

/// `data` as one gzip member whose blocks hold it as it is.
std::string GzipStored(std::string_view data);

}  // namespace tq::test
