; SetFont("Evil", 12, {engine = 4}) and its error code (0 when the font opened).
.function main
    GLOBAL_GET r0, "setfont"
    LOADCONST  r1, "Evil"
    LOADNUM    r2, 12, 0
    TABLE_NEW  r3, 0, 0
    INDEX_SET  r3, "engine", 4
    CALL_CATCH r0, 4, 2
    GLOBAL_GET r1, "debugprint"
    LOADCONST  r2, "setfont"
    COPY       r3, r0
    CALL       r1, 3, 1
    RETURN     r0, 1, 0
.end
