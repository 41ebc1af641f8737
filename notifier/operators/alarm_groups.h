// The groups of each alarm as the last load of the groups left them, handed
// to the silences so that a group silence matches by one lookup.
#pragma once

class Silences;

// After each load of the groups (start and reload): every alarm's served
// groups (0 to 9), read under data_mutex, given to `silences`.
void give_silences_groups(Silences& silences);
