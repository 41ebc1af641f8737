// Fixture of the structure check: file-level and static variables. A line
// marked STATE holds mutable state the check reports; every other
// declaration here is constant, an object's own member or no variable.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

int counter = 0;                                   // STATE
static std::string last_line;                      // STATE
std::mutex guard;                                  // STATE
static std::atomic<int> senders{4};                // STATE
std::vector<int> slots{1, 2, 3};                   // STATE
std::map<int, std::vector<int>> groups = {{1, {2}}, {3, {4}}};  // STATE
const char* message = "pointer to const, itself mutable";      // STATE
static const char* names[] = {"a", "b"};           // STATE
std::function<void(int)> on_line = nullptr;        // STATE
static time_t (*clock_source)() = nullptr;         // STATE
static int a_list, another;                        // STATE

const int LIMIT = 60;
constexpr long WINDOW_MS = 5000;
static const char* const TEXT = "const pointer to const";
static const std::string HEADER = "{";
const std::map<int, int> TABLE = {{1, 2}, {3, 4}};
static constexpr char HEX[] = "0123456789abcdef";
extern int declared_elsewhere;
extern "C" int c_function(int);
int declared_function(int x, const char* y);
static std::string summary(const std::vector<int>& v);
using Callback = std::function<void(int)>;
typedef int (*Handler)(int);
enum class Mode { off, on };
struct Forward;

namespace {
bool seen = false;                                 // STATE
const bool NEVER = false;
}  // namespace

namespace room {
std::string path;                                  // STATE
class Worker {
public:
    Worker() : busy_{false} {}
    static int instances;                          // STATE
    static constexpr int MAX = 4;
    static const int MIN;
    static Worker& shared();
    int own_member = 0;
    std::mutex own_lock;

private:
    bool busy_;
};
int Worker::instances = 0;
const int Worker::MIN = 1;

Worker& Worker::shared() {
    static Worker instance;                        // STATE
    return instance;
}
}  // namespace room

int next_key() {
    static std::atomic<unsigned> count{0};         // STATE
    static const int start = LIMIT + 1;
    static constexpr int step = 2;
    static const char hex[] = "0123456789";
    static thread_local std::string scratch;       // STATE
    auto lambda = [] {
        static int calls = 0;                      // STATE
        return ++calls;
    };
    std::string s = static_cast<std::string>("static");
    return start + step + static_cast<int>(count++) + lambda() + hex[0] + s.size();
}
