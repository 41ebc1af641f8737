// Project data: the loaders of the project files and the choice between the
// JSON form and the older text form of each.
//
// Every loader builds what it reads in local tables first and puts it into the
// shared state in one step under data_mutex, so a worker never sees a
// half-loaded table. None of them holds the lock while it reads a file, and
// none may be called with data_mutex held.
#pragma once

#include <string>
#include <vector>

#include "../tervana.h"

// Alarm definitions from cas.json / cas.csv into alarm_def_map and the groups'
// alarm_ids lists.
void readAlarmDefJson() EXCLUDES(data_mutex);
void readAlarmDef() EXCLUDES(data_mutex);

// Project identity. readProjectIdJson returns the "projectID" member of
// setting.json as text (empty when the file does not parse); readProjectId
// returns the projectID number of setting.txt (0 when missing or not a
// number). Neither sets projectID: nacti_projekt does.
std::string readProjectIdJson();
int readProjectId();

// Group names and reporting settings from groups.json / groups.csv into the
// slots of list_group. Nothing is reset first: a group the file no longer
// names keeps its values.
void readGroupJson() EXCLUDES(data_mutex);
void readGroup() EXCLUDES(data_mutex);

// The group numbers (ascending, each once) whose slots the last read of the
// groups file filled; empty when that read loaded nothing.
std::vector<int> nactene_skupiny();

// Users from users.json / list.acc: resets the recipient lists of groups
// 0..9, fills them (and, from users.json, user_list and the groups' users),
// completes mail_list / mobil_list / use_mail / use_mobil and prints the
// group dump.
void readUserJson() EXCLUDES(data_mutex);
void readUser() EXCLUDES(data_mutex);

// The device, message and area texts of alarm `alarmId` for language key
// `lang` (exact, case-sensitive match; the base text where no translation
// gives a non-empty one). An unknown id gives three empty texts and adds no
// entry to alarm_def_map. Takes data_mutex for the lookup.
_langs getTextForLangs(int alarmId, const std::string& lang) EXCLUDES(data_mutex);

// Sets pFolder to `slozka` and derives from it the eight project file paths
// (setting.txt/.json, list.acc, users.json, groups.csv/.json, cas.csv/.json).
void nastav_cesty_projektu(const std::string& slozka);

// Loads the project data in the order groups, alarm definitions, project
// identity, users, each item from its JSON file when that exists, else from
// its older-format file when that exists, else not at all. Used at start-up
// and by the reload step.
void nacti_projekt() EXCLUDES(data_mutex);

// Whether a number field of a CSV or key-value file is a plain whole number
// that fits 32 bits: an optional sign and digits, spaces or a CR around them.
// The loaders use cti_int's lenient value either way and report the others.
bool plain_whole_number(const std::string& text);

// True when `path` exists (a file status query succeeds).
bool existuje(const std::string& path);

// The users to notify of alarm `alarmId`: for every served group (0..9, in
// ascending order) whose alarm list holds the id, the group's number and a
// copy of its users. Taken in one step under data_mutex, so a reload never
// shows a worker half of a table.
struct _prijemci_skupiny {
    int group;
    std::vector<_user> users;
};
std::vector<_prijemci_skupiny> prijemci(int alarmId) EXCLUDES(data_mutex);
// The users of served group `group` alone (none outside 0..9), as prijemci
// gives a group's.
std::vector<_prijemci_skupiny> prijemci_skupiny(int group) EXCLUDES(data_mutex);
