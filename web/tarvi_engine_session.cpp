#include "web/tarvi_engine_session.h"

TarviLoginTable user_details_list;
