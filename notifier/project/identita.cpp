/*
 * Reads the project identifier, either as text from the JSON settings file or as a number from the
 * older key-value settings file, and writes and flushes console lines on each path; neither
 * function sets the shared identifier itself.
 */
#include <json/json.h>

#include <map>

#include "../../knihovny/generalfce.h"
#include "../../knihovny/jsonfce.h"
#include "../../knihovny/konzole.h"
#include "../tervana.h"
#include "projekt.h"

std::string readProjectIdJson() {
    vypis() << "Nacitam setting.json\n";
    Json::Value root;
    std::string chyby;
    // A file that does not parse gives an empty identifier.
    if (!json_nacti_soubor(project_file_json, root, chyby)) {
        vypis_problem("Failed to JSON parse setting.json\n" + chyby);
        vypis_flush();
        return std::string();
    }
    // A document of the wrong shape counts like one that does not parse: the
    // identifier becomes empty rather than some half-read value.
    std::string id;
    if (!root.isObject()) {
        vypis_problem("setting.json: the top level is not an object, no project ID");
    } else if (!j_text(root, "projectID", id)) {
        vypis_problem("setting.json: \"projectID\" is not a text or number, no project ID");
    } else {
        vypis() << "Project ID: " << id << "\n";
    }
    vypis_flush();
    return id;
}

int readProjectId() {
    vypis() << "Nacitam setting.txt\n";
    std::map<std::string, std::string> nastaveni;
    // The preset "0" makes a file without the key give 0.
    nastaveni["projectID"] = "0";
    nastaveni["config"] = pFolder + "/setting.txt";
    ParamNacti(nastaveni["config"], nastaveni);
    int cislo = cti_int(nastaveni["projectID"]);
    // cti_int's value is returned even for a malformed text; the line only reports which number
    // was taken.
    if (!plain_whole_number(nastaveni["projectID"]))
        vypis_problem("setting.txt: projectID \"" + nastaveni["projectID"] + "\" is no whole number, " +
                      std::to_string(cislo) + " is used");
    vypis() << "Project ID: " << cislo << "\n";
    vypis_flush();
    return cislo;
}
