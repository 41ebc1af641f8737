#include "projekt.h"

#include <sys/stat.h>

#include "../tervana.h"

bool existuje(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void nacti_projekt() {
    if (existuje(cas_list_json))
        readAlarmDefJson();
    else if (existuje(cas_list))
        readAlarmDef();
}
