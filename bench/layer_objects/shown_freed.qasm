; EnableLayers()
; For i = 1 To N : CreateBrush(i, 8, 8, $FF0000) : DisplayBrush(i, 4, 4) : Next   ; N layers over one place
; For i = 1 To N : FreeBrush(i) : Next                                              ; each waits for its layer
; For i = 1 To N : RemoveLayer(1) : Next                                            ; back-most first
; N is 1000 here; run.sh writes its own counts in place of that 1000 (the three loop limits).
.function main
    .source "@shown_freed.qws"
    .line 1
    GLOBAL_GET  r10, "enablelayers"
    CALL        r10, 1, 1
    .line 2
    LOADNUM     r0, 1, 0
    LOADCONST   r1, 1000            ; N
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2
    JUMP        shown
show:
    GLOBAL_GET  r10, "createbrush"
    COPY        r11, r0
    LOADNUM     r12, 8, 0
    LOADNUM     r13, 8, 0
    LOADCONST   r14, 16711680
    CALL        r10, 5, 1
    GLOBAL_GET  r10, "displaybrush"
    COPY        r11, r0
    LOADNUM     r12, 4, 0
    LOADNUM     r13, 4, 0
    CALL        r10, 4, 1
shown:
    FORSTEP     r0, show
    .line 3
    LOADNUM     r0, 1, 0
    LOADCONST   r1, 1000            ; N
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2
    JUMP        freed
free:
    GLOBAL_GET  r10, "freebrush"
    COPY        r11, r0
    CALL        r10, 2, 1
freed:
    FORSTEP     r0, free
    .line 4
    LOADNUM     r0, 1, 0
    LOADCONST   r1, 1000            ; N
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2
    JUMP        removed
remove:
    GLOBAL_GET  r10, "removelayer"
    LOADNUM     r11, 1, 0
    CALL        r10, 2, 1
removed:
    FORSTEP     r0, remove
    RETURN      r0, 1, 0
.end
