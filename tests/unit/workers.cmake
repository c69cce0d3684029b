pio_test(test_workers SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_workers.cpp DOUBLES)
