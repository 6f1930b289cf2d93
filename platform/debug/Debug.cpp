// Stack walking, modules, ELF symbol tables and demangling.
#include "platform/debug/Debug.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef UNW_LOCAL_ONLY
#define UNW_LOCAL_ONLY
#endif
#include <libunwind.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace platform::debug {

// Reads the program counter out of the saved registers. On an architecture other than x86-64 and
// AArch64 the result is 0, as it is for the two accessors below.
uint64_t instructionPointer(const Context& ctx) {
#if defined(__x86_64__)
    return static_cast<uint64_t>(ctx.uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return ctx.uc_mcontext.pc;
#else
    (void)ctx;
    return 0;
#endif
}

uint64_t stackPointer(const Context& ctx) {
#if defined(__x86_64__)
    return static_cast<uint64_t>(ctx.uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return ctx.uc_mcontext.sp;
#else
    (void)ctx;
    return 0;
#endif
}

// On AArch64 the procedure call standard makes x29 the frame pointer. On x86-64, RBP holds a frame
// address only while the interrupted code was built to keep frame pointers.
uint64_t framePointer(const Context& ctx) {
#if defined(__x86_64__)
    return static_cast<uint64_t>(ctx.uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
    return ctx.uc_mcontext.regs[29];
#else
    (void)ctx;
    return 0;
#endif
}

// ---------------------------------------------------------------------------
// Walking

static_assert(sizeof(unw_context_t) == sizeof(Context), "libunwind's context is the ucontext");

namespace {

unw_cursor_t* asCursor(uint64_t* words) { return reinterpret_cast<unw_cursor_t*>(words); }

}  // namespace

// The cursor starts from the member copy, not from `ctx`, so the caller's context may go away
// while the walk continues. If libunwind refuses the context, valid_ stays false, and next and
// procedureName then return false.
StackWalker::StackWalker(const Context& ctx, bool signalFrame) {
    static_assert(sizeof(cursor_) >= sizeof(unw_cursor_t) && alignof(unw_cursor_t) <= alignof(uint64_t),
                  "room for libunwind's cursor");
    std::memcpy(&context_, &ctx, sizeof context_);
    // Without the signal flag libunwind takes the instruction pointer for a return address and
    // looks up the byte before it. For a fault on a function's first instruction that byte belongs
    // to the preceding function.
    valid_ = unw_init_local2(asCursor(cursor_), reinterpret_cast<unw_context_t*>(&context_),
                             signalFrame ? UNW_INIT_SIGNAL_FRAME : 0) == 0;
}

// The first call reports the frame the cursor already stands on; later calls step first. Once a
// walk has ended, valid_ stays false, so further calls keep returning false without touching the
// cursor.
bool StackWalker::next(uint64_t& pc, uint64_t* sp) {
    if (!valid_) return false;
    if (started_) {
        // unw_step gives a positive value for a new frame, 0 after the outermost one and a
        // negative value on an error; the last two both end the walk.
        if (unw_step(asCursor(cursor_)) <= 0) {
            valid_ = false;
            return false;
        }
    }
    started_ = true;
    unw_word_t ip = 0;
    if (unw_get_reg(asCursor(cursor_), UNW_REG_IP, &ip) != 0 || ip == 0) {
        valid_ = false;
        return false;
    }
    pc = ip;
    if (sp) {
        unw_word_t s = 0;
        unw_get_reg(asCursor(cursor_), UNW_REG_SP, &s);
        *sp = s;
    }
    return true;
}

// Describes the frame that next reported last, so next must have returned true before. A
// zero-sized buffer is refused, because the terminator below needs one byte.
bool StackWalker::procedureName(char* buffer, size_t size, uint64_t* offset) {
    if (!valid_ || !started_ || size == 0) return false;
    unw_word_t off = 0;
    int r = unw_get_proc_name(asCursor(cursor_), buffer, size, &off);
    // -UNW_ENOMEM means that the name was cut to fit the buffer, and a shortened name still counts
    // as success.
    if (r != 0 && r != -UNW_ENOMEM) return false;
    buffer[size - 1] = '\0';
    if (offset) *offset = off;
    return true;
}

std::vector<uint64_t> captureStack(size_t skip, size_t maxFrames) {
    Context ctx;
    captureContext(ctx);
    StackWalker walker(ctx);
    std::vector<uint64_t> frames;
    uint64_t pc = 0;
    size_t index = 0;
    // Frame 0 is captureStack itself.
    while (frames.size() < maxFrames && walker.next(pc)) {
        // With skip 0, index 0 (captureStack) is dropped and index 1, the caller, is kept; with
        // skip 1 the caller goes too. Dropped frames don't count towards maxFrames. This relies on
        // captureStack not being inlined, or index 0 would be another function.
        if (index++ >= skip + 1) frames.push_back(pc);
    }
    return frames;
}

// Nothing is dropped here: the context belongs to the code of interest, so its own instruction
// pointer is the first entry.
std::vector<uint64_t> captureStack(const Context& ctx, bool signalFrame, size_t maxFrames) {
    StackWalker walker(ctx, signalFrame);
    std::vector<uint64_t> frames;
    uint64_t pc = 0;
    while (frames.size() < maxFrames && walker.next(pc)) frames.push_back(pc);
    return frames;
}

// ---------------------------------------------------------------------------
// Modules

namespace {

std::string programPath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

// Spans the PT_LOAD segments and rounds the start down to a page. With bias 0x10000, segments at
// 0x40 (0x800 bytes) and 0x1e10 (0x300 bytes) and 4096-byte pages, lo is 0x10040 and hi is
// 0x12110, giving base 0x10000 and size 0x2110.
ModuleInfo moduleOf(const dl_phdr_info* info) {
    ModuleInfo m;
    uint64_t lo = UINT64_MAX, hi = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        lo = std::min<uint64_t>(lo, info->dlpi_addr + ph.p_vaddr);
        hi = std::max<uint64_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    // Without a loadable segment the result keeps size 0, which loadedModules uses as its mark for
    // entries to drop.
    if (lo == UINT64_MAX) return m;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    m.base = lo & ~(page - 1);
    m.size = hi - m.base;
    m.loadBias = info->dlpi_addr;
    m.path = info->dlpi_name ? info->dlpi_name : "";
    return m;
}

// Tests each segment, not the whole span from base to base + size, so an address in a gap between
// two segments is in no module. The end of a segment is exclusive.
bool contains(const dl_phdr_info* info, uint64_t address) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uint64_t start = info->dlpi_addr + ph.p_vaddr;
        if (address >= start && address < start + ph.p_memsz) return true;
    }
    return false;
}

// The loader lists the main program with an empty name. Only the first entry may take the
// executable's path; another unnamed object is not the program.
void fixProgramPath(ModuleInfo& m, bool first) {
    if (m.path.empty() && first) m.path = programPath();
}

}  // namespace

std::optional<ModuleInfo> findModule(uint64_t address) {
    struct Search {
        uint64_t address = 0;
        bool found = false;
        bool first = false;
        int index = 0;
        ModuleInfo module;
    } search;
    search.address = address;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* s = static_cast<Search*>(data);
            // Counts the objects that don't match as well, so index 0 stands for the loader's
            // first entry and not for the first match.
            const int index = s->index++;
            if (!contains(info, s->address)) return 0;
            s->found = true;
            s->first = index == 0;
            s->module = moduleOf(info);
            // A nonzero result stops dl_iterate_phdr at the first match.
            return 1;
        },
        &search);
    if (!search.found) return std::nullopt;
    fixProgramPath(search.module, search.first);
    return search.module;
}

std::vector<ModuleInfo> loadedModules() {
    std::vector<ModuleInfo> out;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* v = static_cast<std::vector<ModuleInfo>*>(data);
            ModuleInfo m = moduleOf(info);
            if (m.size) v->push_back(std::move(m));
            else v->push_back(ModuleInfo{});  // keeps the program at index 0
            return 0;
        },
        &out);
    if (!out.empty()) fixProgramPath(out[0], true);
    // The placeholders may go only now, since the path fix above relies on the program's position
    // in the list.
    std::erase_if(out, [](const ModuleInfo& m) { return m.size == 0; });
    return out;
}

// ---------------------------------------------------------------------------
// ELF symbol tables

namespace {

// Maps a whole regular file read-only for the lifetime of the object. On any failure data() stays
// null, which callers must check before reading. The mapping outlives the descriptor, so the
// constructor can close it at once.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                data_ = static_cast<const uint8_t*>(p);
                size_ = static_cast<size_t>(st.st_size);
            }
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool has(uint64_t offset, uint64_t length) const {
        // Subtracting avoids the overflow that offset + length could have. In a 100-byte file,
        // offset 90 with length 20 fails because 20 > 10, and an offset past the end fails before
        // the subtraction could wrap.
        return offset <= size_ && length <= size_ - offset;
    }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace

// Gathers defined functions from the symbol sections into one sorted list. Names are copied into
// names_, since the mapping ends with this call. Structures are copied out with memcpy because
// file offsets needn't be aligned for them. Malformed sections and symbols are skipped one by one;
// only a bad header rejects the whole file.
std::shared_ptr<const SymbolTable> SymbolTable::load(const std::string& path) {
    MappedFile file(path);
    if (!file.data() || !file.has(0, sizeof(Elf64_Ehdr))) return nullptr;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr))
        return nullptr;
    if (!file.has(eh.e_shoff, static_cast<uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr))) return nullptr;

    // Callers must pass an index below e_shnum, because only the table as a whole was checked
    // against the file size.
    auto section = [&](size_t i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
        return sh;
    };

    auto table = std::make_shared<SymbolTable>();
    // The same function is often in both symtab and dynsym. The key pairs address with name, so
    // aliases at one address are kept. The views point into the mapping, which outlives this map.
    std::map<std::pair<uint64_t, std::string_view>, bool> seen;
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = section(i);
        if ((sh.sh_type != SHT_SYMTAB && sh.sh_type != SHT_DYNSYM) || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
        if (sh.sh_link >= eh.e_shnum || !file.has(sh.sh_offset, sh.sh_size)) continue;
        Elf64_Shdr strs = section(sh.sh_link);
        if (!file.has(strs.sh_offset, strs.sh_size)) continue;
        const char* strBase = reinterpret_cast<const char*>(file.data() + strs.sh_offset);
        const size_t count = sh.sh_size / sizeof(Elf64_Sym);
        for (size_t k = 0; k < count; ++k) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + sh.sh_offset + k * sizeof(Elf64_Sym), sizeof sym);
            const int type = ELF64_ST_TYPE(sym.st_info);
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0)
                continue;
            if (sym.st_name >= strs.sh_size) continue;
            const size_t maxLen = strs.sh_size - sym.st_name;
            const size_t len = ::strnlen(strBase + sym.st_name, maxLen);
            // Reaching maxLen means that the string table ended before a terminator was found.
            if (len == 0 || len == maxLen) continue;
            std::string_view name(strBase + sym.st_name, len);
            uint64_t size = sym.st_size;
            if (size == 0) {
                // No size given: the symbol reaches at most to the end of its section.
                if (sym.st_shndx >= eh.e_shnum) continue;
                Elf64_Shdr home = section(sym.st_shndx);
                if (!(home.sh_flags & SHF_EXECINSTR) || sym.st_value < home.sh_addr ||
                    sym.st_value >= home.sh_addr + home.sh_size)
                    continue;
                // A sizeless symbol at 0x1400 in a section covering 0x1000 to 0x1500 gets size
                // 0x100. A symbol that starts later still cuts it short, because find takes the
                // nearest one at or below the address.
                size = home.sh_addr + home.sh_size - sym.st_value;
            }
            if (!seen.emplace(std::make_pair(sym.st_value, name), true).second) continue;
            // Name offsets are stored in 32 bits.
            if (table->names_.size() + len + 1 > UINT32_MAX) break;
            table->symbols_.push_back(
                {sym.st_value, size, static_cast<uint32_t>(table->names_.size()), sym.st_size != 0});
            table->names_.append(name);
            table->names_.push_back('\0');
        }
    }
    // By address; at one address the sized symbol first.
    std::sort(table->symbols_.begin(), table->symbols_.end(), [](const Entry& a, const Entry& b) {
        if (a.address != b.address) return a.address < b.address;
        return a.sized != b.sized ? a.sized : a.size > b.size;
    });
    return table;
}

// With entries at 0x1000 (size 0x20) and 0x1040, address 0x1010 finds the first one: upper_bound
// lands on 0x1040 and one step back gives 0x1000. Address 0x1030 lies past 0x1020 and yields
// nothing.
std::optional<SymbolInfo> SymbolTable::find(uint64_t fileAddress) const {
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), fileAddress,
                               [](uint64_t a, const Entry& e) { return a < e.address; });
    if (it == symbols_.begin()) return std::nullopt;
    --it;
    // At one address the sized (first sorted) entry wins.
    while (it != symbols_.begin() && std::prev(it)->address == it->address) --it;
    if (fileAddress >= it->address + it->size) return std::nullopt;
    return SymbolInfo{std::string(names_.c_str() + it->nameOffset), it->address, it->size};
}

// The key holds the base as well as the path, so a file loaded again elsewhere gets its own entry.
struct SymbolResolver::Impl {
    std::mutex mutex;
    std::map<std::pair<std::string, uint64_t>, std::shared_ptr<const SymbolTable>> tables;
};

SymbolResolver::SymbolResolver() : impl_(std::make_unique<Impl>()) {}
SymbolResolver::~SymbolResolver() = default;

std::optional<SymbolInfo> SymbolResolver::symbolAt(uint64_t address) {
    auto module = findModule(address);
    if (!module) return std::nullopt;
    return symbolAt(address, *module);
}

std::optional<SymbolInfo> SymbolResolver::symbolAt(uint64_t address, const ModuleInfo& module) {
    if (module.path.empty() || address < module.loadBias) return std::nullopt;
    std::shared_ptr<const SymbolTable> table;
    {
        // Loading under the lock makes threads that want the same module read it only once. The
        // search itself runs unlocked, on a table that is const and kept alive by the local
        // shared_ptr.
        std::lock_guard lock(impl_->mutex);
        auto key = std::make_pair(module.path, module.base);
        auto it = impl_->tables.find(key);
        if (it == impl_->tables.end()) {
            // A null table is stored too, so a file that can't be read isn't tried again at each
            // lookup.
            it = impl_->tables.emplace(key, SymbolTable::load(module.path)).first;
        }
        table = it->second;
    }
    if (!table) return std::nullopt;
    // Tables hold file addresses: with bias 0x10000, run-time address 0x11234 is looked up as
    // 0x1234, and the bias is added back to the symbol found.
    auto sym = table->find(address - module.loadBias);
    if (sym) sym->address += module.loadBias;
    return sym;
}

std::optional<SymbolInfo> findSymbol(uint64_t address) {
    // Never deleted, so destructors of other static objects can still look up symbols while the
    // process exits.
    static SymbolResolver* resolver = new SymbolResolver();  // lives until exit
    return resolver->symbolAt(address);
}

std::string demangle(std::string_view name) {
    // The prefix test is needed because __cxa_demangle also accepts bare type codes and would turn
    // a plain symbol "i" into "int".
    if (name.size() < 2 || name.substr(0, 2) != "_Z") return std::string(name);
    std::string s(name);
    int status = 0;
    // Needs a terminated string, hence the copy in `s`, and returns a malloc buffer that must be
    // released with free.
    char* out = abi::__cxa_demangle(s.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !out) {
        std::free(out);
        return s;
    }
    std::string result(out);
    std::free(out);
    return result;
}

std::string describeAddress(uint64_t address) {
    auto module = findModule(address);
    std::string out = module ? module->path : "<no module>";
    out += "!";
    auto sym = module ? findSymbol(address) : std::nullopt;
    if (!sym) return out + "<no symbol>";
    out += demangle(sym->name);
    if (address != sym->address) out += " + " + std::to_string(address - sym->address) + " bytes";
    return out;
}

}  // namespace platform::debug
