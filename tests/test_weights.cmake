# How heavy a test file is to compile, for virezov_test_pch, where its length
# says too little: files are compiled together in one unit until their weights
# would pass VIREZOV_TEST_UNITY_BATCH (4). A file not listed weighs 1 for every
# 300 lines begun. A weight here is the file's processor seconds compiled alone
# (CCACHE_DISABLE=1, the command of a tree configured with
# -DVIREZOV_TEST_UNITY_BATCH=1) divided by 6, at most 4: a file that takes 20 s
# alone shares its unit with one light file at most.
set(VIREZOV_TEST_WEIGHTS
  # Fakes behind cpp-httplib and Asio's coroutines, each 19 to 26 s alone.
  apps/virezov/work/meeting_test.cpp 4
  libs/dedivu_duze/settings/net_test.cpp 4
  libs/dedivu_duze/telegram/guestbot_test.cpp 4
  libs/dedivu_duze/telegram/handle_test.cpp 3
  libs/zizada_vazuvora/shoot/shooting_test.cpp 3
)
