; An applet that prints one line and calls End: what its whole run and its exit cost. The line marks
; the moment End is called (the bench runs the player with -FORCEFLUSH).
.function main
    .source "@end.qws"
    .line 1
    GLOBAL_GET  r0, "debugprint"
    LOADCONST   r1, "end"
    CALL        r0, 2, 1
    GLOBAL_GET  r0, "end"
    CALL        r0, 1, 1
    RETURN      r0, 1, 0
.end
