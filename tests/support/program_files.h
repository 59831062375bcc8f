// Small program files made byte by byte, for the checks of what a publisher offers as a
// launcher: a real x86-64 Linux program that prints a text and exits, the headers of
// other ELF and PE files, and a Windows version resource.
//
//   Write(path, test::LinuxProgram("0.2.0\n"));  // Runs on Linux x86-64.
#pragma once

#include <cstdint>
#include <string>

namespace tq::test {

namespace program_bytes {
inline void Put(std::string& to, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) to[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
}  // namespace program_bytes

/// A static x86-64 Linux program that writes `out` to standard output and exits with
/// `status`: one ELF header, one loadable segment, and its code.
inline std::string LinuxProgram(const std::string& out, uint8_t status = 0) {
  using program_bytes::Put;
  constexpr uint64_t kBase = 0x400000;
  constexpr size_t kCode = 64 + 56;
  // write(1, msg, len); exit(status); msg.
  std::string code =
      std::string("\xb8\x01\x00\x00\x00\xbf\x01\x00\x00\x00\x48\x8d\x35\x13\x00\x00\x00\xba", 18) +
      std::string(4, '\0') + std::string("\x0f\x05\xb8\x3c\x00\x00\x00\xbf", 8) +
      std::string(4, '\0') + std::string("\x0f\x05", 2);
  Put(code, 18, out.size(), 4);
  Put(code, 30, status, 4);
  std::string file(kCode, '\0');
  file.replace(0, 8,
               std::string("\x7f"
                           "ELF\x02\x01\x01\x00",
                           8));
  Put(file, 16, 2, 2);   // ET_EXEC
  Put(file, 18, 62, 2);  // EM_X86_64
  Put(file, 20, 1, 4);   // EV_CURRENT
  Put(file, 24, kBase + kCode, 8);
  Put(file, 32, 64, 8);  // The program header follows the file's header.
  Put(file, 52, 64, 2);
  Put(file, 54, 56, 2);
  Put(file, 56, 1, 2);
  Put(file, 64, 1, 4);  // PT_LOAD
  Put(file, 68, 5, 4);  // Readable and executable.
  Put(file, 80, kBase, 8);
  Put(file, 88, kBase, 8);
  const size_t size = kCode + code.size() + out.size();
  Put(file, 96, size, 8);
  Put(file, 104, size, 8);
  Put(file, 112, 0x1000, 8);
  return file + code + out;
}

/// The first bytes of an ELF file of `wordClass` (1: 32 bits, 2: 64) for `machine`.
inline std::string ElfHead(uint8_t wordClass, uint16_t machine) {
  std::string head(64, '\0');
  head.replace(0, 4,
               "\x7f"
               "ELF");
  head[4] = static_cast<char>(wordClass);
  program_bytes::Put(head, 16, 3, 2);  // ET_DYN, as a position-independent program is.
  program_bytes::Put(head, 18, machine, 2);
  return head;
}

/// A Windows version resource saying product version `major.minor.patch.build`.
inline std::string WindowsVersionResource(uint16_t major, uint16_t minor, uint16_t patch,
                                          uint16_t build = 0) {
  std::string key;
  for (const char c : std::string("VS_VERSION_INFO")) key += std::string{c, '\0'};
  key += std::string(2, '\0');
  // Two bytes to the 32-bit boundary, the signature, the structure's version, the
  // file version and the product version.
  std::string fixed(2 + 24, '\0');
  program_bytes::Put(fixed, 2, 0xFEEF04BD, 4);
  program_bytes::Put(fixed, 2 + 16, (uint64_t{major} << 16) | minor, 4);
  program_bytes::Put(fixed, 2 + 20, (uint64_t{patch} << 16) | build, 4);
  return std::string(6, '\0') + key + fixed;
}

/// The first bytes of a PE file: a DOS header pointing at the PE header, its machine,
/// the optional header's magic and the subsystem (2: a window, 3: the console).
inline std::string PeHead(uint16_t machine, uint16_t magic, uint16_t subsystem) {
  std::string head(0x40 + 24 + 96, '\0');
  head[0] = 'M';
  head[1] = 'Z';
  head[0x3c] = 0x40;
  head.replace(0x40, 4, std::string("PE\0\0", 4));
  program_bytes::Put(head, 0x40 + 4, machine, 2);
  program_bytes::Put(head, 0x40 + 24, magic, 2);
  program_bytes::Put(head, 0x40 + 24 + 68, subsystem, 2);
  return head;
}

/// The file of a 64-bit windowed Windows program of product version `version`, as far
/// as a publisher reads it.
inline std::string WindowsProgram(uint16_t major, uint16_t minor, uint16_t patch) {
  return PeHead(0x8664, 0x20b, 2) + WindowsVersionResource(major, minor, patch);
}

}  // namespace tq::test
