#include "shared/sentry_symbols.hpp"

#include <cxxabi.h>
#include <elf.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "shared/text.hpp"

namespace shared::sentry::symbols {
namespace {

constexpr std::size_t kCacheLimit = 1 << 16;

std::string self_exe() {
  char buf[PATH_MAX + 1] = {};
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string demangle(const char* name) {
  if (!name) return {};
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && out ? out : name;
  std::free(out);
  return text::to_utf8(result);
}

// The process as libdwfl sees it: its modules from /proc/self/maps, each object's symbols and lines
// read from the object itself (or its separate debug file) when first needed.
class Symbolizer {
 public:
  std::vector<Frame> describe(std::uintptr_t address, bool return_address) {
    std::lock_guard lock(mutex_);
    const std::uintptr_t key = address * 2 + (return_address ? 1 : 0);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    std::vector<Frame> frames = lookup(address, return_address);
    if (cache_.size() >= kCacheLimit) cache_.clear();
    cache_.emplace(key, frames);
    return frames;
  }

  ~Symbolizer() {
    if (dwfl_) dwfl_end(dwfl_);
  }

 private:
  void report() {
    if (!dwfl_) {
      static char* debuginfo_path = nullptr;
      // Separate debug files are looked for on this machine only, by build id (where the distribution's
      // debug symbol packages put them). The standard lookup ends by asking debuginfod, which would
      // load a web client with dozens of libraries into this process and, wherever DEBUGINFOD_URLS is
      // set, send the build ids of every library to a server and wait for downloads.
      static const Dwfl_Callbacks callbacks = {
          .find_elf = dwfl_linux_proc_find_elf,
          .find_debuginfo = dwfl_build_id_find_debuginfo,
          .section_address = nullptr,
          .debuginfo_path = &debuginfo_path,
      };
      dwfl_ = dwfl_begin(&callbacks);
      if (!dwfl_) return;
    }
    dwfl_report_begin(dwfl_);
    dwfl_linux_proc_report(dwfl_, ::getpid());
    dwfl_report_end(dwfl_, nullptr, nullptr);
    reported_at_ = std::chrono::steady_clock::now();
    if (exe_.empty()) exe_ = self_exe();
  }

  Dwfl_Module* module_of(std::uintptr_t address) {
    if (!dwfl_) report();
    if (!dwfl_) return nullptr;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl_, address);
    // An object loaded since the last report: look again, at most once a second.
    if (!mod && std::chrono::steady_clock::now() - reported_at_ > std::chrono::seconds(1)) {
      report();
      mod = dwfl_addrmodule(dwfl_, address);
    }
    return mod;
  }

  std::vector<Frame> lookup(std::uintptr_t address, bool return_address) {
    Frame f;
    // A return address points past the call; the call itself is one byte earlier.
    const std::uintptr_t at = return_address && address > 0 ? address - 1 : address;
    Dwfl_Module* mod = module_of(at);
    if (!mod) return {f};
    const char* mainfile = nullptr;
    const char* name = dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, &mainfile, nullptr);
    f.image = text::to_utf8(mainfile ? mainfile : (name ? name : ""));
    const bool in_program = !exe_.empty() && f.image == exe_;
    GElf_Off offset = 0;
    GElf_Sym sym{};
    const char* symbol = dwfl_module_addrinfo(mod, at, &offset, &sym, nullptr, nullptr, nullptr);
    f.function = demangle(symbol);
    if (Dwfl_Line* line = dwfl_module_getsrc(mod, at)) {
      int lineno = 0;
      const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr);
      if (file) {
        f.file = text::to_utf8(file);
        f.line = lineno;
      }
    }
    std::vector<Frame> frames = inlined_calls(mod, at, f);
    frames.push_back(std::move(f));
    for (auto& frame : frames) frame.in_app = in_program && !frame.file.starts_with("/usr/include/");
    return frames;
  }

  // The inlined calls at `at`, innermost first. The line table's line belongs to the innermost one;
  // each inlined call names the line it was called from, which belongs to the function around it, so
  // lines move outwards by one frame. `outer` (the function that holds the code) is given the line of
  // the outermost call. Empty when the code at `at` is not inlined or there is no DWARF for it.
  std::vector<Frame> inlined_calls(Dwfl_Module* mod, std::uintptr_t at, Frame& outer) {
    std::vector<Frame> out;
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = dwfl_module_addrdie(mod, at, &bias);
    if (!cu) return out;
    // The innermost scope at the address; then the scopes that hold that very code, outwards. The
    // address lookup alone continues from an inlined function's own definition, not from the code it
    // was inlined into, so it shows one level of inlining at most.
    Dwarf_Die* found = nullptr;
    const int n_found = dwarf_getscopes(cu, at - bias, &found);
    Dwarf_Die innermost;
    if (n_found > 0) innermost = found[0];
    std::free(found);
    if (n_found <= 0) return out;
    Dwarf_Die* scopes = nullptr;
    const int n = dwarf_getscopes_die(&innermost, &scopes);
    Dwarf_Files* files = nullptr;
    if (n > 0 && dwarf_getsrcfiles(cu, &files, nullptr) != 0) files = nullptr;
    std::string file = outer.file;
    int line = outer.line;
    own_source_line(cu, scopes, n, at - bias, file, line);
    for (int i = 0; i < n && dwarf_tag(&scopes[i]) != DW_TAG_subprogram; ++i) {
      if (dwarf_tag(&scopes[i]) != DW_TAG_inlined_subroutine) continue;
      Frame inlined;
      inlined.function = die_name(&scopes[i]);
      inlined.file = file;
      inlined.line = line;
      inlined.image = outer.image;
      out.push_back(std::move(inlined));
      // Where this call was made: the line of the next frame out.
      Dwarf_Attribute attr;
      Dwarf_Word call_file = 0, call_line = 0;
      const char* called_from = nullptr;
      if (files && dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_file, &attr), &call_file) == 0)
        called_from = dwarf_filesrc(files, call_file, nullptr, nullptr);
      if (dwarf_formudata(dwarf_attr(&scopes[i], DW_AT_call_line, &attr), &call_line) != 0) call_line = 0;
      file = called_from ? text::to_utf8(called_from) : std::string();
      line = static_cast<int>(call_line);
    }
    std::free(scopes);
    outer.file = file;
    outer.line = file.empty() ? 0 : line;
    return out;
  }

  // The line table's row for `at` names the innermost source line, but the optimiser moves code and
  // sometimes drops the record of an inlining: the row then names a library header while no inlined
  // call covers the address, and the header's line would stand beside a function that has no such
  // line. Such a row is replaced by the function's own last line before `at` (its declaration's line
  // when there is none), so a frame's file and line always belong to its function.
  static void own_source_line(Dwarf_Die* cu, Dwarf_Die* scopes, int n, Dwarf_Addr at, std::string& file,
                              int& line) {
    Dwarf_Die* innermost = nullptr;
    for (int i = 0; i < n && !innermost; ++i)
      if (const int tag = dwarf_tag(&scopes[i]); tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram)
        innermost = &scopes[i];
    if (!innermost) return;
    const char* own = dwarf_decl_file(innermost);
    if (!own || file.empty() || file == own) return;
    Dwarf_Lines* lines = nullptr;
    std::size_t count = 0;
    Dwarf_Addr best = 0;
    int best_line = 0;
    if (dwarf_getsrclines(cu, &lines, &count) == 0) {
      for (std::size_t i = 0; i < count; ++i) {
        Dwarf_Line* row = dwarf_onesrcline(lines, i);
        Dwarf_Addr addr = 0;
        int lineno = 0;
        bool end = false;
        if (!row || dwarf_lineaddr(row, &addr) != 0 || addr > at || (best_line && addr < best)) continue;
        if (dwarf_lineendsequence(row, &end) != 0 || end || dwarf_lineno(row, &lineno) != 0 || lineno <= 0) continue;
        const char* src = dwarf_linesrc(row, nullptr, nullptr);
        if (!src || std::strcmp(src, own) != 0 || dwarf_haspc(innermost, addr) <= 0) continue;
        best = addr;
        best_line = lineno;
      }
    }
    if (!best_line && dwarf_decl_line(innermost, &best_line) != 0) best_line = 0;
    file = text::to_utf8(own);
    line = best_line;
  }

  // An inlined function's name from the function it is an instance of: the linkage name demangled,
  // which carries the namespaces and parameters as the symbol table would, else the plain name.
  static std::string die_name(Dwarf_Die* die) {
    Dwarf_Attribute attr;
    for (const unsigned int at : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name})
      if (const char* linkage = dwarf_formstring(dwarf_attr_integrate(die, at, &attr))) return demangle(linkage);
    const char* plain = dwarf_diename(die);
    return plain ? text::to_utf8(plain) : std::string();
  }

  std::mutex mutex_;
  Dwfl* dwfl_ = nullptr;
  std::chrono::steady_clock::time_point reported_at_{};
  std::string exe_;
  std::unordered_map<std::uintptr_t, std::vector<Frame>> cache_;
};

// Never destroyed: profiles may be built while the process exits.
Symbolizer& symbolizer() {
  static Symbolizer* s = new Symbolizer();
  return *s;
}

// The GNU build id among an object's notes, read from its loaded PT_NOTE segments.
std::vector<unsigned char> build_id_of(const dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, p, sizeof note);
      const unsigned char* name = p + sizeof note;
      const unsigned char* desc = name + ((note.n_namesz + 3) & ~3u);
      const unsigned char* next = desc + ((note.n_descsz + 3) & ~3u);
      if (next > end) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0)
        return {desc, desc + note.n_descsz};
      p = next;
    }
  }
  return {};
}

struct ImageCollector {
  std::string exe = self_exe();
  Json images = Json::array();
};

int collect_image(dl_phdr_info* info, std::size_t, void* data) {
  auto& c = *static_cast<ImageCollector*>(data);
  const std::vector<unsigned char> id = build_id_of(info);
  if (id.empty()) return 0;  // nothing a server could match it with
  std::uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    lo = std::min<std::uintptr_t>(lo, ph.p_vaddr & ~static_cast<std::uintptr_t>(0xfff));
    hi = std::max<std::uintptr_t>(hi, ph.p_vaddr + ph.p_memsz);
  }
  if (hi <= lo) return 0;
  const std::string name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : c.exe;
  const std::string code_id = text::hex(id.data(), id.size());
  c.images.push_back({{"type", "symbolic"},
                      {"code_file", text::to_utf8(name)},
                      {"code_id", code_id},
                      {"debug_id", debug_id_of(id.data(), id.size())},
                      {"image_addr", hex_address(info->dlpi_addr + lo)},
                      {"image_size", hi - lo},
                      {"image_vmaddr", hex_address(lo)}});
  return 0;
}

}  // namespace

std::vector<Frame> describe(std::uintptr_t address, bool return_address) {
  return symbolizer().describe(address, return_address);
}

std::string hex_address(std::uintptr_t address) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(address));
  return buf;
}

std::string debug_id_of(const unsigned char* build_id, std::size_t size) {
  unsigned char b[16] = {};
  std::memcpy(b, build_id, std::min<std::size_t>(size, 16));
  // The first three fields of a GUID are stored little-endian.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  unsigned char guid[16];
  for (int i = 0; i < 16; ++i) guid[i] = b[order[i]];
  std::string out = text::hex(guid, sizeof guid);
  for (const std::size_t dash : {20, 16, 12, 8}) out.insert(dash, 1, '-');
  return out;
}

Json debug_images() {
  ImageCollector c;
  dl_iterate_phdr(collect_image, &c);
  return std::move(c.images);
}

}  // namespace shared::sentry::symbols
