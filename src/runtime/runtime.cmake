# The error codes and the message table are generated from src/runtime/messages.txt and committed with
# the generator. Every build checks that the committed files still match the data file, so an edit of
# one without the other cannot slip through.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
    set(QM_MESSAGES_GENERATOR ${PROJECT_SOURCE_DIR}/tools/messages/gen_messages.py)
    set(QM_MESSAGES_STAMP ${CMAKE_CURRENT_BINARY_DIR}/messages.checked)
    add_custom_command(
        OUTPUT ${QM_MESSAGES_STAMP}
        COMMAND ${Python3_EXECUTABLE} ${QM_MESSAGES_GENERATOR} --check --stamp ${QM_MESSAGES_STAMP}
        DEPENDS ${QM_MESSAGES_GENERATOR}
                ${CMAKE_CURRENT_SOURCE_DIR}/messages.txt
                ${CMAKE_CURRENT_SOURCE_DIR}/message_table.h
                ${CMAKE_CURRENT_SOURCE_DIR}/message_table.cpp
                ${PROJECT_SOURCE_DIR}/src/engine/errcodes.h
        COMMENT "Checking the generated message tables against messages.txt"
        VERBATIM)
    add_custom_target(qm_messages_check DEPENDS ${QM_MESSAGES_STAMP})
    add_dependencies(qm_runtime qm_messages_check)
else()
    message(STATUS "python3 not found: the message tables are not checked against messages.txt")
endif()
