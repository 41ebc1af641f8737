// Helpers shared by the project loader tests.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "notifier/project/projekt.h"
#include "notifier/tervana.h"
#include "testutil.h"

// A fresh project folder for one test: pFolder and the eight project file
// paths point into it, as start-up derives them, until the object goes out of
// scope, when the earlier paths come back (other suites never see ours).
class ProjektovaSlozka {
  public:
    const std::string dir = temp_dir();

    ProjektovaSlozka() {
        for (std::string* p : cesty()) puvodni_.push_back(*p);
        nastav_cesty_projektu(dir);
    }
    ~ProjektovaSlozka() {
        std::vector<std::string*> c = cesty();
        for (size_t i = 0; i < c.size(); i++) *c[i] = puvodni_[i];
    }
    ProjektovaSlozka(const ProjektovaSlozka&) = delete;
    ProjektovaSlozka& operator=(const ProjektovaSlozka&) = delete;

  private:
    static std::vector<std::string*> cesty() {
        return {&pFolder,    &project_file,    &project_file_json, &acc_list,     &acc_list_json,
                &group_list, &group_list_json, &cas_list,          &cas_list_json};
    }
    std::vector<std::string> puvodni_;
};

// The text cut into lines, so a mismatch names the line.
inline std::vector<std::string> radky(const std::string& text) {
    std::vector<std::string> r;
    std::istringstream s(text);
    for (std::string radek; std::getline(s, radek);) r.push_back(radek);
    if (!text.empty() && text.back() != '\n') r.push_back("<no line end>");
    return r;
}

// The dump block of a group that holds nothing but its number.
inline std::string prazdna_skupina(int g, bool z_json) {
    return "..............\nGroup: " + std::to_string(g) +
           "()\nAlarm list: \nUse_mail: 0\nUse_mobil: 0\nMax_severity: 0\nReporting: 0\n" +
           (z_json ? "-> User struct list: \n" : "");
}

inline const char* const KONEC_VYPISU = "-----------------------------------------\n";
