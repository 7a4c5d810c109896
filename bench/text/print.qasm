; Print of 10^4 lines, each after a Locate to one of 24 places down a 640 x 480 display.
; The ten lines are the text benchmark's: words of a fixed list from word i % 10 on, cut to 60
; characters; line i of the 10^4 is line i % 10 here.
.function main
    .source "@print.qws"
    .line 1
    GLOBAL_GET  r0, "setfont"
    LOADCONST   r1, ":::default_sans"
    LOADCONST   r2, 16
    CALL        r0, 3, 1
    GLOBAL_GET  r0, "setfontstyle"
    LOADCONST   r1, 16                ; ANTIALIAS
    CALL        r0, 2, 1
    TABLE_NEW   r5, 0, 0
    INDEX_SET   r5, 0, "quick brown fox jumps over the lazy dog and runs quick brown"
    INDEX_SET   r5, 1, "brown fox jumps over the lazy dog and runs quick brown fox j"
    INDEX_SET   r5, 2, "fox jumps over the lazy dog and runs quick brown fox jumps o"
    INDEX_SET   r5, 3, "jumps over the lazy dog and runs quick brown fox jumps over "
    INDEX_SET   r5, 4, "over the lazy dog and runs quick brown fox jumps over the la"
    INDEX_SET   r5, 5, "the lazy dog and runs quick brown fox jumps over the lazy do"
    INDEX_SET   r5, 6, "lazy dog and runs quick brown fox jumps over the lazy dog an"
    INDEX_SET   r5, 7, "dog and runs quick brown fox jumps over the lazy dog and run"
    INDEX_SET   r5, 8, "and runs quick brown fox jumps over the lazy dog and runs qu"
    INDEX_SET   r5, 9, "runs quick brown fox jumps over the lazy dog and runs quick "
    LOADNUM     r0, 0, 0              ; for i = 0 to 9999
    LOADCONST   r1, 9999
    LOADNUM     r2, 1, 0
    SUB         r0, r0, r2
    JUMP        step
body:
    MOD         r3, r0, 10
    INDEX_GET   r4, r5, r3
    MOD         r9, r0, 24
    MUL         r9, r9, 20
    GLOBAL_GET  r7, "locate"
    LOADNUM     r8, 0, 0
    CALL        r7, 3, 1
    GLOBAL_GET  r7, "print"
    COPY        r8, r4
    CALL        r7, 2, 1
step:
    FORSTEP     r0, body
    RETURN      r0, 1, 0
.end
