// Project data: the loaders of the project files and the choice between the
// JSON form and the older text form of each.
#pragma once

#include <string>

// Alarm definitions from cas.json / cas.csv into alarm_def_map and the groups'
// alarm_ids lists.
void readAlarmDefJson();
void readAlarmDef();

// Loads the project data, each item from its JSON file when that exists, else
// from its older-format file when that exists, else not at all. Used at
// start-up and by the reload step.
void nacti_projekt();

// True when `path` exists (a file status query succeeds).
bool existuje(const std::string& path);
