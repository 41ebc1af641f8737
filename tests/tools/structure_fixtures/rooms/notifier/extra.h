// A file at the top of notifier/ that the order does not name.
#pragma once
